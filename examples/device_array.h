// Device memory for the demo: an exact-size array owned by the host program, and
// the error check the demo puts after every CUDA runtime call and every stage.
#pragma once
#include <cuda_runtime.h>

#include <stdexcept>
#include <string>
#include <vector>

// A failed runtime call or stage; main() prints it and exits with status 1.
struct DeviceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void check_cuda(cudaError_t status, const std::string& what) {
    if (status != cudaSuccess) throw DeviceError(what + ": " + cudaGetErrorString(status));
}

// The library's launchers return 0 whatever happened: a refused or failed launch
// shows up as the runtime's pending error, which the demo collects after a stage.
inline void check_pending_error(const std::string& stage) { check_cuda(cudaGetLastError(), stage); }

template <class T>
class DeviceArray {
public:
    explicit DeviceArray(size_t count) : count_(count) {
        if (count_ != 0) check_cuda(cudaMalloc(reinterpret_cast<void**>(&data_), count_ * sizeof(T)), "cudaMalloc");
    }
    explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { upload(host); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    ~DeviceArray() { cudaFree(data_); }

    void upload(const std::vector<T>& host) {
        if (host.size() != count_) throw std::logic_error("DeviceArray::upload: size mismatch");
        if (count_ != 0) {
            check_cuda(cudaMemcpy(data_, host.data(), count_ * sizeof(T), cudaMemcpyHostToDevice), "cudaMemcpy");
        }
    }
    std::vector<T> download() const {
        std::vector<T> host(count_);
        if (count_ != 0) {
            check_cuda(cudaMemcpy(host.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost), "cudaMemcpy");
        }
        return host;
    }
    T* get() const { return data_; }
    size_t size() const { return count_; }

private:
    size_t count_;
    T* data_ = nullptr;
};

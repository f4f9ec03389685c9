"""Device memory and the device and stream of a call.

On the cpu backend the launchers take the data pointers of CPU tensors, whose
memory is registered with the runtime (cudaHostRegister) for the call: the
emulated devices, like a GPU, reach host memory only once it is registered. On
the cuda backend they take those of CUDA tensors. Launchers without a stream parameter run on the
legacy default stream, which does not wait for PyTorch's side streams (created
non-blocking): a call first waits for the current stream when that is not the
default one.
"""

import contextlib
import ctypes
import sys

import numpy as np

from ._library import MEMCPY_DEVICE_TO_DEVICE, MEMCPY_DEVICE_TO_HOST, MEMCPY_HOST_TO_DEVICE, library


def is_torch_tensor(value):
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(value, torch.Tensor)


class DeviceBuffer:
    """One device allocation of the library's runtime, freed by close()."""

    def __init__(self, nbytes):
        self._library = library()
        pointer = ctypes.c_void_p()
        # A zero-byte request still gets a distinct allocation.
        self._library.check(self._library.cdll.cudaMalloc(ctypes.byref(pointer), max(nbytes, 1)), "cudaMalloc")
        self.pointer = pointer.value

    def copy_from(self, source, nbytes, kind):
        if nbytes:
            self._library.check(self._library.cdll.cudaMemcpy(self.pointer, source, nbytes, kind), "cudaMemcpy")

    def to_array(self, dtype, count):
        array = np.empty(count, dtype=dtype)
        if array.nbytes:
            self._library.check(self._library.cdll.cudaMemcpy(array.ctypes.data, self.pointer, array.nbytes,
                                                               MEMCPY_DEVICE_TO_HOST), "cudaMemcpy")
        return array

    def close(self):
        if self.pointer is not None:
            self._library.cdll.cudaFree(self.pointer)
            self.pointer = None


def copy_kind(value):
    """The cudaMemcpy kind that reads an array or tensor into device memory."""
    on_device = is_torch_tensor(value) and value.device.type == "cuda"
    return MEMCPY_DEVICE_TO_DEVICE if on_device else MEMCPY_HOST_TO_DEVICE


def check_tensor_device(name, tensor):
    """A tensor's device must be the one the backend's launchers address."""
    expected = "cpu" if library().backend == "cpu" else "cuda"
    if tensor.device.type != expected:
        raise ValueError(f"{name} is on device {tensor.device}, but libtesk's {library().backend} backend takes "
                         f"{expected} tensors")


def check_host_or_device(name, value):
    """Decoder input: host memory on either backend, or a CUDA tensor on the cuda backend."""
    if is_torch_tensor(value) and value.device.type != "cpu":
        check_tensor_device(name, value)


@contextlib.contextmanager
def _registered_with_runtime(tensors):
    """The memory of the CPU tensors among the arguments registered with the
    runtime while the block runs, each storage once."""
    runtime = library()
    storages = {}
    for tensor in tensors:
        if is_torch_tensor(tensor) and tensor.device.type == "cpu":
            # untyped_storage from PyTorch 2.0 on; storage(), deprecated there, before.
            storage = tensor.untyped_storage() if hasattr(tensor, "untyped_storage") else tensor.storage()
            if storage.nbytes():
                storages[storage.data_ptr()] = storage.nbytes()
    registered = []
    try:
        for pointer, nbytes in storages.items():
            runtime.check(runtime.cdll.cudaHostRegister(pointer, nbytes, 0), "cudaHostRegister")
            registered.append(pointer)
        yield
    finally:
        for pointer in registered:
            runtime.cdll.cudaHostUnregister(pointer)


@contextlib.contextmanager
def on_device_of(*tensors):
    """Readies the tensors a call passes for the library: on the cpu backend their
    memory is registered with the runtime for the call; on the cuda backend the
    device of the CUDA tensors becomes current and the call is ordered after
    PyTorch's current stream."""
    if library().backend == "cpu":
        with _registered_with_runtime(tensors):
            yield
        return
    cuda_tensors = [t for t in tensors if is_torch_tensor(t) and t.device.type == "cuda"]
    if not cuda_tensors:
        yield
        return
    devices = {t.device for t in cuda_tensors}
    if len(devices) > 1:
        raise ValueError(f"tensors on several devices: {sorted(str(d) for d in devices)}")
    import torch

    device = cuda_tensors[0].device
    runtime = library()
    if runtime.device_count() == 0:
        raise RuntimeError("libtesk sees no CUDA device")
    previous = ctypes.c_int(0)
    runtime.check(runtime.cdll.cudaGetDevice(ctypes.byref(previous)), "cudaGetDevice")
    runtime.check(runtime.cdll.cudaSetDevice(device.index), "cudaSetDevice")
    try:
        stream = torch.cuda.current_stream(device)
        if stream != torch.cuda.default_stream(device):
            stream.synchronize()
        yield
    finally:
        runtime.cdll.cudaSetDevice(previous.value)


def require_device():
    """Raises RuntimeError when the backend has no device to launch on."""
    if library().device_count() == 0:
        raise RuntimeError(f"libtesk ({library().backend} backend) sees no device")


def check_tensor(name, tensor, dtype, shape):
    """A torch tensor of the given dtype and shape (None: any extent), contiguous,
    on the backend's device."""
    import torch

    if not isinstance(tensor, torch.Tensor):
        raise ValueError(f"{name} must be a torch tensor, not {type(tensor).__name__}")
    if tensor.dtype != dtype:
        raise ValueError(f"{name} must be {dtype}, not {tensor.dtype}")
    if tensor.dim() != len(shape) or any(want is not None and want != got for want, got in zip(shape, tensor.shape)):
        wanted = ", ".join("*" if extent is None else str(extent) for extent in shape)
        raise ValueError(f"{name} must have shape [{wanted}], not {list(tensor.shape)}")
    if not tensor.is_contiguous():
        raise ValueError(f"{name} must be contiguous")
    check_tensor_device(name, tensor)

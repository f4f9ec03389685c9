#!/usr/bin/env bash
# Installs, idempotently, the CUDA 11.8 toolchain that builds device code for all
# five targets (7.0, 7.2, 8.0, 8.6, 8.7); the CUDA 13 toolkit on the machine stops
# at 7.5. It goes to .deps/cuda-11.8/, laid out like a toolkit root
# (bin/nvcc, nvvm/, include/, lib64/), without touching the system:
#   - the compiler (nvcc, cicc, cudafe++, ptxas, fatbinary, nvlink) and cuobjdump,
#     cu++filt from Debian's nvidia-cuda-toolkit (non-free), fetched with apt-get
#     download through a private package list, not installed;
#   - the runtime headers and libcudart, CCCL and nvcc's crt headers from the
#     PyPI wheels of the same release.
# The PyPI nvcc wheels carry only ptxas, libnvvm and headers, so they cannot
# compile on their own. Host compiler of the device units: g++-11, the newest
# that 11.8 supports (with g++ 12 its front end rejects parts of libstdc++ 12,
# <random> and <map> among them); the cuda11 preset of CMakePresets.json names it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if ! dpkg-query -W -f='${Status}' g++-11 2>/dev/null | grep -q "install ok installed"; then
  echo "setup: installing g++-11"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq g++-11 >/dev/null
fi

release=11.8.89
debian_package=nvidia-cuda-toolkit
wheels=("nvidia-cuda-runtime-cu11==$release" "nvidia-cuda-cccl-cu11==$release.post1" "nvidia-cuda-nvcc-cu11==$release")
prefix="$root/.deps/cuda-11.8"
stamp="$prefix/.installed"
wanted="$debian_package $release; ${wheels[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

echo "setup: installing the CUDA $release toolchain into .deps/cuda-11.8"
staging="$root/.deps/cuda-11.8.staging"
rm -rf "$prefix" "$staging"
mkdir -p "$staging"/apt/lists/partial "$staging"/apt/cache/archives/partial

# Debian's archive with the non-free component, in a package list of our own.
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$staging/apt/sources.list" <<EOF
deb [signed-by=$keyring] http://deb.debian.org/debian bookworm non-free
deb [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates non-free
EOF
apt_options=(-o "Dir::Etc::SourceList=$staging/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$staging/apt/lists" -o "Dir::Cache=$staging/apt/cache"
             -o APT::Sandbox::User=root)
apt-get "${apt_options[@]}" update -qq
candidate=$(apt-cache "${apt_options[@]}" policy "$debian_package" | awk '/Candidate:/ {print $2}')
case "$candidate" in
  "$release~"*) ;;
  *) echo "setup: Debian offers $debian_package '$candidate', not release $release" >&2; exit 1 ;;
esac
(cd "$staging" && apt-get "${apt_options[@]}" download -qq "$debian_package=$candidate")
dpkg-deb -x "$staging/${debian_package}_"*.deb "$staging/deb"

python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-deps \
  --target "$staging/wheels" "${wheels[@]}"

# Assemble the toolkit root.
deb="$staging/deb/usr"
wheel="$staging/wheels/nvidia"
mkdir -p "$prefix"/bin/crt "$prefix"/nvvm/bin "$prefix"/nvvm/libdevice "$prefix"/include "$prefix"/lib64
cp "$deb/lib/nvidia-cuda-toolkit/bin/nvcc" "$prefix/bin/"
cp "$deb/lib/nvidia-cuda-toolkit/bin/crt/"* "$prefix/bin/crt/"
for tool in cudafe++ ptxas fatbinary nvlink bin2c nvprune cuobjdump nvdisasm cu++filt; do
  cp "$deb/bin/$tool" "$prefix/bin/"
done
cp "$deb/lib/nvidia-cuda-toolkit/bin/cicc" "$prefix/nvvm/bin/"
cp "$deb/lib/nvidia-cuda-toolkit/libdevice/"* "$prefix/nvvm/libdevice/"
for package in cuda_runtime cuda_cccl cuda_nvcc; do
  cp -r "$wheel/$package/include/." "$prefix/include/"
done
find "$prefix/include" \( -name __init__.py -o -name __pycache__ \) -prune -exec rm -rf {} +
# The typed launch templates of 11.8 take `const T *func`, from which no function
# pointer deduces; later toolkits take `T *func`, which the library and its tests
# rely on (cudaLaunchKernel(kernel, ...)). Give 11.8's header the later signature.
sed -i 's/^  const T \*func,$/  T *func,/' "$prefix/include/cuda_runtime.h"
[ "$(grep -c '^  T \*func,$' "$prefix/include/cuda_runtime.h")" -eq 2 ]
# Its cuda/std/barrier constructs barriers with placement new without including
# <new>, so <cuda/pipeline> fails unless <new> came first; later releases include it.
sed -i 's|^#include "cstddef"$|#include "cstddef"\n#include <new>|' "$prefix/include/cuda/std/barrier"
grep -q '^#include <new>$' "$prefix/include/cuda/std/barrier"
cp "$wheel/cuda_runtime/lib/libcudart.so.11.0" "$prefix/lib64/"
ln -s libcudart.so.11.0 "$prefix/lib64/libcudart.so"
cat >"$prefix/bin/nvcc.profile" <<'EOF'
TOP                = $(_HERE_)/..
NVVMIR_LIBRARY_DIR = $(TOP)/nvvm/libdevice
LD_LIBRARY_PATH   += $(TOP)/lib64:
PATH              += $(TOP)/nvvm/bin:$(_HERE_):
INCLUDES          += "-I$(TOP)/include" $(_SPACE_)
LIBRARIES          =+ $(_SPACE_) "-L$(TOP)/lib64"
EOF
rm -rf "$staging"
"$prefix/bin/nvcc" --version | grep -q "V$release"
echo "$wanted" >"$stamp"

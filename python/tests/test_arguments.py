"""Bad arguments raise ValueError before anything is launched; a failed launch
raises RuntimeError instead of printing; a missing library is an ImportError."""

import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

import tesk


def decode_case(change):
    def run(device):
        arguments = dict(scores=np.zeros((10, 64), np.float16), chunk_lengths=[4, 6])
        arguments.update(change(device))
        tesk.decode(**arguments)
    return run


@pytest.mark.parametrize("call, message", [
    (decode_case(lambda d: dict(scores=np.zeros((10, 64), np.float32))), "float16"),
    (decode_case(lambda d: dict(scores=np.zeros(640, np.float16))), "2-D"),
    (decode_case(lambda d: dict(scores=np.zeros((10, 128), np.float16)[:, ::2])), "contiguous"),
    (decode_case(lambda d: dict(scores=np.zeros((10, 60), np.float16))), "60 columns"),
    (decode_case(lambda d: dict(scores=np.zeros((1, 4 * 4096), np.float16), chunk_lengths=[1])), "4092"),
    (decode_case(lambda d: dict(scores=[[0.0] * 64] * 10)), "numpy array or a torch tensor"),
    (decode_case(lambda d: dict(scores=torch.zeros(10, 64, dtype=torch.float16, device="meta"))), "device"),
    (decode_case(lambda d: dict(chunk_lengths=[4, 5])), "sum to 9"),
    (decode_case(lambda d: dict(chunk_lengths=[-1, 11])), "negative"),
    (decode_case(lambda d: dict(scores=np.zeros((0, 64), np.float16), chunk_lengths=[])), "at least one chunk"),
    (decode_case(lambda d: dict(chunk_lengths=[4.0, 6.0])), "integers"),
    (decode_case(lambda d: dict(bias=np.zeros(63, np.float16))), r"bias must have shape \(64,\)"),
    (decode_case(lambda d: dict(bias=torch.zeros(64))), "bias must be float16"),
    (decode_case(lambda d: dict(beam_width=0)), "beam_width"),
    (decode_case(lambda d: dict(beam_width=257)), "beam_width"),
    (decode_case(lambda d: dict(beam_width=8.0)), "beam_width"),
    (decode_case(lambda d: dict(scale="5")), "scale must be a real number"),
    (decode_case(lambda d: dict(q_shift=None)), "q_shift must be a real number"),
], ids=lambda case: case if isinstance(case, str) else "")
def test_decode_refuses(device, no_launch, call, message):
    with pytest.raises(ValueError, match=message):
        call(device)


def graph(num_states, nz):
    return torch.stack([torch.roll(torch.arange(num_states), k) for k in range(nz)], dim=1)


def crf_case(change):
    def run(device):
        arguments = dict(scores=torch.zeros(3, 2, 8, 5, device=device), idx=graph(8, 5), semiring="log")
        arguments.update(change(device))
        tesk.sparse_crf_logz(**arguments)
    return run


@pytest.mark.parametrize("call, message", [
    (crf_case(lambda d: dict(semiring="sum")), "semiring must be"),
    (crf_case(lambda d: dict(scores=torch.zeros(3, 2, 8, 5, dtype=torch.float64, device=d))), "float32"),
    (crf_case(lambda d: dict(scores=torch.zeros(3, 16, 5, device=d))), "shape"),
    (crf_case(lambda d: dict(scores=torch.zeros(3, 2, 5, 8, device=d).transpose(2, 3))), "contiguous"),
    (crf_case(lambda d: dict(scores=torch.zeros(3, 2, 8, 5, device="meta"))), "device"),
    (crf_case(lambda d: dict(scores=torch.zeros(3, 2, 8, 3, device=d), semiring="max")), "max semiring takes 5"),
    (crf_case(lambda d: dict(scores=torch.zeros(3, 2, 8, 4, device=d))), "log semiring takes 3 or 5"),
    (crf_case(lambda d: dict(scores=torch.zeros(1, 1, 1025, 5, device=d), idx=graph(1025, 5))), "1 to 1024"),
    (crf_case(lambda d: dict(scores=torch.zeros(3, 0, 8, 5, device=d))), "no sequence"),
    (crf_case(lambda d: dict(idx=graph(8, 5).float())), "integers"),
    (crf_case(lambda d: dict(idx=graph(8, 3))), r"shape \[8, 5\]"),
    (crf_case(lambda d: dict(idx=graph(8, 5) + 1)), "outside 0 .. 7"),
    (crf_case(lambda d: dict(idx=torch.zeros(8, 5, dtype=torch.int64))), "source of exactly 5"),
    (crf_case(lambda d: dict(start_scores=torch.zeros(2, 7, device=d))), "start_scores must have shape"),
    (crf_case(lambda d: dict(end_scores=torch.zeros(2, 8, dtype=torch.float16, device=d))), "end_scores must be"),
], ids=lambda case: case if isinstance(case, str) else "")
def test_sparse_crf_refuses(device, no_launch, call, message):
    with pytest.raises(ValueError, match=message):
        call(device)


def chain_case(change):
    def run(device):
        arguments = dict(stay_scores=torch.zeros(4, 2, 6, device=device),
                         move_scores=torch.zeros(4, 2, 5, device=device))
        arguments.update(change(device))
        tesk.chain_logz(**arguments)
    return run


@pytest.mark.parametrize("call, message", [
    (chain_case(lambda d: dict(stay_scores=torch.zeros(4, 2, 6, dtype=torch.float64, device=d))), "float32"),
    (chain_case(lambda d: dict(stay_scores=torch.zeros(4, 12, device=d))), "shape"),
    (chain_case(lambda d: dict(stay_scores=torch.zeros(4, 2, 0, device=d))), "no state"),
    (chain_case(lambda d: dict(stay_scores=torch.zeros(4, 0, 6, device=d))), "no sequence"),
    (chain_case(lambda d: dict(move_scores=torch.zeros(4, 2, 6, device=d))),
     r"move_scores must have shape \[4, 2, 5\]"),
    (chain_case(lambda d: dict(initial=torch.zeros(2, 5, device=d))), "initial must have shape"),
    (chain_case(lambda d: dict(final=torch.zeros(6, 2, device=d).t())), "final must be contiguous"),
], ids=lambda case: case if isinstance(case, str) else "")
def test_chain_refuses(device, no_launch, call, message):
    with pytest.raises(ValueError, match=message):
        call(device)


def test_a_launch_error_raises_instead_of_printing(device, capfd):
    # A refused launch of the application's (a tensor utility with no rows) leaves
    # its error pending; the next checked launcher reports it.
    refused = tesk.library().cdll.host_bias_tanh_scale_f16
    refused.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_float]
    refused(None, 0, 0, None, None, 1.0)
    invalid_configuration = tesk.library().error_text(9)
    with pytest.raises(RuntimeError, match=f"fwd_scores_host_sparse_log_NZ5: {invalid_configuration}"):
        tesk.sparse_crf_logz(torch.zeros(3, 2, 8, 5, device=device), graph(8, 5))
    assert "Error" not in capfd.readouterr().out
    # The error was consumed: the same call now succeeds.
    tesk.sparse_crf_logz(torch.zeros(3, 2, 8, 5, device=device), graph(8, 5))


def test_a_missing_library_is_an_import_error():
    environment = dict(os.environ, TESK_LIBRARY="/nonexistent/libtesk.so")
    result = subprocess.run([sys.executable, "-c", "import tesk; tesk.backend()"], env=environment,
                            capture_output=True, text=True)
    assert result.returncode != 0
    assert "ImportError: TESK_LIBRARY=/nonexistent/libtesk.so is not a file" in result.stderr

"""tesk.decode: the CRF beam-search decoder on a matrix of raw scores.

The five stages run in order on the legacy default stream, on buffers this
module allocates and frees: score post-processing (scale * tanh(raw + bias)),
backward guides, beam search, posteriors and output.
"""

import contextlib
import operator
from dataclasses import dataclass

import numpy as np

from ._device import DeviceBuffer, check_host_or_device, copy_kind, is_torch_tensor, on_device_of, require_device
from ._library import MEMCPY_HOST_TO_DEVICE, library

# The library's byte layouts of ChunkDesc (16 bytes) and ChunkResult (32 bytes).
CHUNK_DESC = np.dtype([("start_row", "<i4"), ("num_rows", "<i4"), ("reserved", "V8")])
CHUNK_RESULT = np.dtype([("start_row", "<i4"), ("num_rows", "<i4"), ("num_bases", "<i4"), ("score", "<f4"),
                         ("stay_fraction", "<f4"), ("move_fraction", "<f4"), ("reserved", "<u4"),
                         ("mean_error", "<f4")])
assert CHUNK_DESC.itemsize == 16 and CHUNK_RESULT.itemsize == 32

MAX_STATES = 4092      # 12 * states + 16 bytes of posterior shared memory within 48 KiB
MAX_BEAM_WIDTH = 256   # the beam history keeps 8-bit parent indices
INT32_MAX = 2**31 - 1


@dataclass(frozen=True)
class ChunkSummary:
    """The decoder's ChunkResult of one chunk (see tesk.h)."""

    num_bases: int
    score: float          # forward score of the best beam; -1.0 when the search failed
    stay_fraction: float  # (timesteps - bases) / timesteps
    move_fraction: float  # bases / timesteps
    mean_error: float     # mean over the bases of 1 - base confidence


@dataclass(frozen=True)
class DecodedChunk:
    sequence: str         # bases over "ACGT"
    qstring: str          # one quality character per base, Phred * q_scale + q_shift + 33
    moves: np.ndarray     # uint8 per timestep: 1 where a base begins
    summary: ChunkSummary


def _half_matrix(name, value):
    """A float16 numpy array or torch tensor, contiguous: (value, data pointer, shape)."""
    if is_torch_tensor(value):
        import torch

        if value.dtype != torch.float16:
            raise ValueError(f"{name} must be float16, not {value.dtype}")
        if not value.is_contiguous():
            raise ValueError(f"{name} must be contiguous")
        check_host_or_device(name, value)
        return value, value.data_ptr(), tuple(value.shape)
    if not isinstance(value, np.ndarray):
        raise ValueError(f"{name} must be a numpy array or a torch tensor, not {type(value).__name__}")
    if value.dtype != np.float16:
        raise ValueError(f"{name} must be float16, not {value.dtype}")
    if not value.flags.c_contiguous:
        raise ValueError(f"{name} must be contiguous")
    return value, value.ctypes.data, value.shape


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)):
        raise ValueError(f"{name} must be a real number, not {value!r}")
    return float(value)


def _chunk_lengths(chunk_lengths, rows):
    try:
        lengths = [operator.index(length) for length in chunk_lengths]
    except TypeError:
        raise ValueError("chunk_lengths must be a sequence of integers") from None
    if not lengths:
        raise ValueError("chunk_lengths is empty: at least one chunk")
    if min(lengths) < 0:
        raise ValueError(f"chunk_lengths must not be negative (got {min(lengths)})")
    if sum(lengths) != rows:
        raise ValueError(f"chunk_lengths sum to {sum(lengths)}, but scores has {rows} rows")
    if rows + len(lengths) > INT32_MAX:
        raise ValueError("too many rows: rows + chunks must fit in 32 bits")
    return lengths


def decode(scores, chunk_lengths, *, bias=None, scale=5.0, beam_width=32, beam_cut=100.0, fixed_stay_score=0.0,
           q_scale=1.0, q_shift=0.0):
    """Decodes every chunk of a batch of raw network outputs.

    scores: float16 [rows, 4 * states], numpy array or torch tensor, contiguous;
        the chunks' timesteps back to back (chunk i from row sum(chunk_lengths[:i])).
        Column 4 * to + q of a row scores the step into state `to` from its
        predecessor whose oldest base is q; every stay scores fixed_stay_score.
        states is a multiple of 4 from 4 to 4092 (4^k for k-mers).
    chunk_lengths: timesteps per chunk (0 allowed: an empty read).
    bias: float16 [4 * states] added before the tangent (default zero).
    scale: scores become scale * tanh(raw + bias), in [-scale, scale].
    beam_width: beams kept per timestep, 1 to 256.
    beam_cut: candidates below the best score - ln(beam_cut) are dropped (a cut
        at or below 1 keeps only those tied with the best).
    fixed_stay_score: the score of every stay.
    q_scale, q_shift: the quality of a base is q_scale * Phred + q_shift, clamped
        to [1, 50], written as that plus 33.

    The input is not modified. Returns one DecodedChunk per chunk.
    """
    scores, scores_pointer, shape = _half_matrix("scores", scores)
    if len(shape) != 2:
        raise ValueError(f"scores must be 2-D [rows, 4 * states], not of shape {tuple(shape)}")
    rows, num_scores = shape
    if num_scores % 16 != 0 or not 4 <= num_scores // 4 <= MAX_STATES:
        raise ValueError(f"scores has {num_scores} columns: 4 * states, states a multiple of 4 from 4 to "
                         f"{MAX_STATES}")
    lengths = _chunk_lengths(chunk_lengths, rows)
    if bias is None:
        bias = np.zeros(num_scores, dtype=np.float16)
    bias, bias_pointer, bias_shape = _half_matrix("bias", bias)
    if tuple(bias_shape) != (num_scores,):
        raise ValueError(f"bias must have shape ({num_scores},), not {tuple(bias_shape)}")
    if isinstance(beam_width, bool) or not isinstance(beam_width, (int, np.integer)) or \
            not 1 <= beam_width <= MAX_BEAM_WIDTH:
        raise ValueError(f"beam_width must be an integer from 1 to {MAX_BEAM_WIDTH}, not {beam_width!r}")
    beam_width = int(beam_width)
    scale, beam_cut, fixed_stay_score, q_scale, q_shift = (
        _real(name, value) for name, value in (("scale", scale), ("beam_cut", beam_cut),
                                               ("fixed_stay_score", fixed_stay_score), ("q_scale", q_scale),
                                               ("q_shift", q_shift)))
    require_device()

    runtime = library()
    num_states, n_chunks = num_scores // 4, len(lengths)
    chunks = np.zeros(n_chunks, dtype=CHUNK_DESC)
    chunks["num_rows"] = lengths
    chunks["start_row"] = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    workspace_words = (rows + n_chunks) * (num_states + beam_width)

    with on_device_of(scores, bias), contextlib.ExitStack() as buffers:
        owned = {}
        for name, nbytes in (("chunks", chunks.nbytes), ("results", n_chunks * CHUNK_RESULT.itemsize),
                             ("scores", rows * num_scores * 2), ("bias", num_scores * 2),
                             ("workspace", workspace_words * 4), ("path", rows * 4), ("moves", rows),
                             ("sequence", rows), ("qstring", rows)):
            owned[name] = DeviceBuffer(nbytes)
            buffers.callback(owned[name].close)
        owned["chunks"].copy_from(chunks.ctypes.data, chunks.nbytes, MEMCPY_HOST_TO_DEVICE)
        owned["scores"].copy_from(scores_pointer, rows * num_scores * 2, copy_kind(scores))
        owned["bias"].copy_from(bias_pointer, num_scores * 2, copy_kind(bias))

        pointer = {name: buffer.pointer for name, buffer in owned.items()}
        runtime.call_unchecked("host_post_gemm_no_modbase", pointer["bias"], pointer["scores"], num_scores, rows,
                               scale)
        # The decoder argument list; extra_floats (the ninth) is never read.
        arguments = (pointer["chunks"], pointer["results"], n_chunks, pointer["scores"], num_scores,
                     pointer["workspace"], pointer["path"], pointer["moves"], None, pointer["sequence"],
                     pointer["qstring"], q_scale, q_shift, beam_width, beam_cut, fixed_stay_score)
        for stage in ("host_back_guide_step", "host_beam_search_step", "host_compute_posts_step"):
            runtime.call_checked(stage, *arguments)
        runtime.call_checked("host_run_decode", *arguments, 0)
        runtime.check(runtime.cdll.cudaDeviceSynchronize(), "decode")

        results = owned["results"].to_array(CHUNK_RESULT, n_chunks)
        moves = owned["moves"].to_array(np.uint8, rows)
        sequence = owned["sequence"].to_array(np.uint8, rows).tobytes()
        qstring = owned["qstring"].to_array(np.uint8, rows).tobytes()

    decoded = []
    for result in results:
        start, num_rows, num_bases = int(result["start_row"]), int(result["num_rows"]), int(result["num_bases"])
        decoded.append(DecodedChunk(
            sequence=sequence[start:start + num_bases].decode("ascii"),
            qstring=qstring[start:start + num_bases].decode("ascii"),
            moves=moves[start:start + num_rows].copy(),
            summary=ChunkSummary(num_bases=num_bases, score=float(result["score"]),
                                 stay_fraction=float(result["stay_fraction"]),
                                 move_fraction=float(result["move_fraction"]),
                                 mean_error=float(result["mean_error"]))))
    return decoded

"""tesk.sparse_crf_logz: the partition function of a sparse CRF, differentiable.

The forward pass is the library's forward-score kernel, the backward pass its
backward-score kernel: the gradient of log Z with respect to a transition score
is the transition's posterior, exp(alpha_t[from] + score + beta_t+1[to] - log Z)
in the log semiring; in the max semiring it is 1 on the best path's transition of
every step and 0 elsewhere.
"""

import torch

from ._device import check_tensor, on_device_of, require_device
from ._library import library

MAX_STATES = 1024  # one thread per state in a block
# (semiring, transitions per state) -> the launchers' suffix.
SETTINGS = {("log", 5): "log_NZ5", ("log", 3): "log_NZ3", ("max", 5): "max"}


def _transition_tables(idx, num_states, nz, device):
    """idx checked, and its successor table idx_T, both int32 on the device."""
    idx = torch.as_tensor(idx)
    if idx.dtype.is_floating_point or idx.dtype.is_complex or idx.dtype == torch.bool:
        raise ValueError(f"idx must hold integers, not {idx.dtype}")
    if tuple(idx.shape) != (num_states, nz):
        raise ValueError(f"idx must have shape [{num_states}, {nz}] (states, transitions), not {list(idx.shape)}")
    flat = idx.reshape(-1).to("cpu", torch.int64)
    if flat.numel() and (flat.min() < 0 or flat.max() >= num_states):
        raise ValueError(f"idx holds states outside 0 .. {num_states - 1}")
    # Every state needs exactly nz outgoing transitions: the backward kernel reads nz successors.
    outgoing = torch.bincount(flat, minlength=num_states)
    uneven = (outgoing != nz).nonzero()
    if uneven.numel():
        state = int(uneven[0])
        raise ValueError(f"state {state} is the source of {int(outgoing[state])} transitions in idx; every state "
                         f"must be the source of exactly {nz}")
    # Successors as flat transition indices d * nz + m with idx[d][m] = s, grouped by s.
    successors = torch.sort(flat, stable=True).indices.reshape(num_states, nz)
    return flat.reshape(num_states, nz).to(device, torch.int32), successors.to(device, torch.int32)


def _boundary(name, scores, value, shape):
    if value is None:
        return torch.zeros(shape, dtype=torch.float32, device=scores.device)
    check_tensor(name, value, torch.float32, shape)
    return value


class _SparseCrfLogZ(torch.autograd.Function):
    @staticmethod
    def forward(ctx, scores, start_scores, end_scores, idx, idx_T, semiring):
        T, N, C, NZ = scores.shape
        alpha = torch.empty((T + 1, N, C), dtype=torch.float32, device=scores.device)
        with on_device_of(alpha, scores, start_scores, idx):
            library().call_checked(f"fwd_scores_host_sparse_{SETTINGS[semiring, NZ]}", alpha.data_ptr(),
                                   scores.data_ptr(), start_scores.data_ptr(), idx.data_ptr(), T, N, C)
        final = alpha[T] + end_scores
        logz = torch.logsumexp(final, -1) if semiring == "log" else final.amax(-1)
        ctx.save_for_backward(scores, start_scores, end_scores, idx, idx_T, alpha, logz)
        ctx.semiring = semiring
        return logz

    @staticmethod
    @torch.autograd.function.once_differentiable
    def backward(ctx, grad):
        scores, start_scores, end_scores, idx, idx_T, alpha, logz = ctx.saved_tensors
        T, N, C, NZ = scores.shape
        d_scores = d_start = d_end = None
        if ctx.needs_input_grad[0] or ctx.needs_input_grad[1]:
            beta = torch.empty_like(alpha)
            with on_device_of(beta, scores, end_scores, idx_T):
                library().call_checked(f"bwd_scores_host_sparse_{SETTINGS[ctx.semiring, NZ]}", beta.data_ptr(),
                                       scores.data_ptr(), end_scores.data_ptr(), idx_T.data_ptr(), T, N, C)
        if ctx.needs_input_grad[0]:
            # Every transition's best (max) or summed (log) path score through it.
            through = alpha[:-1][:, :, idx.long()] + scores + beta[1:].unsqueeze(-1)
            d_scores = _posterior(through.reshape(T, N, C * NZ), logz, grad, ctx.semiring).reshape(scores.shape)
        if ctx.needs_input_grad[1]:
            d_start = _posterior(start_scores + beta[0], logz, grad, ctx.semiring)
        if ctx.needs_input_grad[2]:
            d_end = _posterior(alpha[T] + end_scores, logz, grad, ctx.semiring)
        return d_scores, d_start, d_end, None, None, None


def _posterior(through, logz, grad, semiring):
    """d logZ / d item for the path scores through each item of the last axis
    (leading axes [..., N]), times the incoming gradient."""
    if semiring == "log":
        weight = torch.exp(through - logz.unsqueeze(-1))
    else:
        weight = torch.zeros_like(through).scatter_(-1, through.argmax(-1, keepdim=True), 1.0)
    return weight * grad.unsqueeze(-1)


def sparse_crf_logz(scores, idx, semiring="log", start_scores=None, end_scores=None):
    """log Z of a sparse CRF per sequence, as a differentiable torch function.

    scores: float32 [T, N, C, NZ], contiguous: (t, n, s, k) scores the transition
        from state idx[s][k] into s at step t, for N sequences and C states
        (1 to 1024).
    idx: integers [C, NZ], the predecessor table; every state must also be the
        source of exactly NZ transitions.
    semiring: "log" (NZ 5 or 3): log Z = logsumexp over paths of the path score;
        "max" (NZ 5): the best path's score (Viterbi).
    start_scores, end_scores: float32 [N, C], added at the first and after the
        last step (default zero: any start and end state).

    Returns float32 [N]. Tensors on the CPU for the cpu backend, on a CUDA device
    for the cuda backend. Gradients flow to scores, start_scores and end_scores.
    """
    if semiring not in ("log", "max"):
        raise ValueError(f"semiring must be 'log' or 'max', not {semiring!r}")
    check_tensor("scores", scores, torch.float32, (None, None, None, None))
    T, N, C, NZ = scores.shape
    if (semiring, NZ) not in SETTINGS:
        allowed = sorted(nz for s, nz in SETTINGS if s == semiring)
        raise ValueError(f"the {semiring} semiring takes {' or '.join(map(str, allowed))} transitions per state, "
                         f"not {NZ}")
    if not 1 <= C <= MAX_STATES:
        raise ValueError(f"scores has {C} states: 1 to {MAX_STATES}")
    if N < 1:
        raise ValueError("scores holds no sequence (N = 0)")
    start_scores = _boundary("start_scores", scores, start_scores, (N, C))
    end_scores = _boundary("end_scores", scores, end_scores, (N, C))
    idx, idx_T = _transition_tables(idx, C, NZ, scores.device)
    require_device()
    return _SparseCrfLogZ.apply(scores, start_scores, end_scores, idx, idx_T, semiring)

"""tesk.chain_logz: log Z of a left-to-right chain, differentiable.

One launch of the library's log-space forward-backward gives the forward scores
alpha and the backward terms beta_stay, beta_move of every step; the gradient of
log Z with respect to a stay or move score is that transition's posterior,
exp(alpha_t[s] + beta_stay[t][s] - log Z) or exp(alpha_t[s] + beta_move[t][s] - log Z),
so the backward pass needs no launch.
"""

import torch

from ._device import check_tensor, on_device_of, require_device
from ._library import library

MAX_SHARED_STATES = 1024  # one thread per state: fwd_bwd_logspace; above, the looping form
NEG = -1e38  # the kernels' stand-in for a missing neighbour


class _ChainLogZ(torch.autograd.Function):
    @staticmethod
    def forward(ctx, stay_scores, move_scores, initial, final):
        T, N, S = stay_scores.shape
        alpha = torch.empty((T + 1, N, S), dtype=torch.float32, device=stay_scores.device)
        alpha[0] = initial
        beta_stay = torch.empty((T, N, S), dtype=torch.float32, device=stay_scores.device)
        # The last state has no move; its entries are never written.
        beta_move = torch.full((T, N, S), NEG, dtype=torch.float32, device=stay_scores.device)
        if S <= MAX_SHARED_STATES:
            launcher, beta = "fwd_bwd_logspace_host", final  # read, never written
        else:
            launcher = "fwd_bwd_logspace_loop_host"
            beta = torch.empty((T + 1, N, S), dtype=torch.float32, device=stay_scores.device)
            beta[T] = final
        with on_device_of(alpha, beta, beta_stay, beta_move, stay_scores, move_scores):
            library().call_checked(launcher, T, N, S, alpha.data_ptr(), beta.data_ptr(), beta_stay.data_ptr(),
                                   beta_move.data_ptr(), stay_scores.data_ptr(), move_scores.data_ptr())
        logz = torch.logsumexp(alpha[T] + final, -1)
        ctx.save_for_backward(alpha, beta_stay, beta_move, initial, final, logz)
        return logz

    @staticmethod
    @torch.autograd.function.once_differentiable
    def backward(ctx, grad):
        alpha, beta_stay, beta_move, initial, final, logz = ctx.saved_tensors
        T = beta_stay.shape[0]
        weight = grad.unsqueeze(-1)
        shift = logz.unsqueeze(-1)
        d_stay = torch.exp(alpha[:-1] + beta_stay - shift) * weight
        d_move = torch.exp(alpha[:-1, :, :-1] + beta_move[:, :, :-1] - shift) * weight
        beta_0 = torch.logaddexp(beta_stay[0], beta_move[0]) if T > 0 else final
        d_initial = torch.exp(initial + beta_0 - shift) * weight
        d_final = torch.exp(alpha[T] + final - shift) * weight
        return d_stay, d_move, d_initial, d_final


def chain_logz(stay_scores, move_scores, initial=None, final=None):
    """log Z per sequence of a chain of S states over T steps: at every step a
    path stays in state s or moves from s to s + 1.

    stay_scores: float32 [T, N, S], contiguous; move_scores: float32 [T, N, S - 1],
        the move from s to s + 1 at step t.
    initial, final: float32 [N, S], the scores of the state before the first
        step and after the last (default zero). Exclude a state with a large
        negative finite score such as -1e38, not -inf (the kernels' sums of two
        infinities are NaN).

    Returns float32 [N], logsumexp over paths of initial + path scores + final.
    Gradients flow to all four inputs. Any S (the looping kernel above 1024).
    """
    check_tensor("stay_scores", stay_scores, torch.float32, (None, None, None))
    T, N, S = stay_scores.shape
    if S < 1:
        raise ValueError("stay_scores has no state (S = 0)")
    if N < 1:
        raise ValueError("stay_scores holds no sequence (N = 0)")
    check_tensor("move_scores", move_scores, torch.float32, (T, N, S - 1))
    if initial is None:
        initial = torch.zeros((N, S), dtype=torch.float32, device=stay_scores.device)
    if final is None:
        final = torch.zeros((N, S), dtype=torch.float32, device=stay_scores.device)
    check_tensor("initial", initial, torch.float32, (N, S))
    check_tensor("final", final, torch.float32, (N, S))
    require_device()
    return _ChainLogZ.apply(stay_scores, move_scores, initial, final)

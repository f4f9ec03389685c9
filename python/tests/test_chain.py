"""tesk.chain_logz against the float64 pure-torch recursion, for the shared-memory
kernel (up to 1024 states) and the looping one above."""

import pytest
import torch

import tesk
import reference


@pytest.mark.parametrize("T, N, S", [
    (12, 3, 7),
    (5, 2, 1),        # one state: stays only
    (0, 2, 5),        # no step
    (4, 1, 1030),     # the looping kernel
])
def test_value_and_gradients_match_the_float64_recursion(device, T, N, S):
    generator = torch.Generator().manual_seed(T + S)
    stay, move = torch.randn(T, N, S, generator=generator), torch.randn(T, N, S - 1, generator=generator)
    initial, final = torch.randn(N, S, generator=generator), torch.randn(N, S, generator=generator)
    inputs = [x.to(device).requires_grad_() for x in (stay, move, initial, final)]
    logz = tesk.chain_logz(*inputs)
    logz.sum().backward()

    expected, gradients = reference.value_and_gradients(reference.chain_logz, [stay, move, initial, final])
    torch.testing.assert_close(logz.detach().cpu().double(), expected, rtol=1e-5, atol=1e-4)
    for leaf, gradient in zip(inputs, gradients):
        torch.testing.assert_close(leaf.grad.cpu().double(), gradient, rtol=1e-4, atol=1e-4)


def test_alignment_boundaries(device):
    # Start in state 0 and end in the last: with -1e38 elsewhere, every path visits
    # every state, and the move posteriors of each state sum to 1 over the steps.
    T, S = 10, 4
    generator = torch.Generator().manual_seed(1)
    stay = torch.randn(T, 1, S, generator=generator).to(device)
    move = torch.randn(T, 1, S - 1, generator=generator).to(device).requires_grad_()
    initial = torch.full((1, S), -1e38, device=device)
    initial[0, 0] = 0
    final = torch.full((1, S), -1e38, device=device)
    final[0, -1] = 0
    logz = tesk.chain_logz(stay, move, initial, final)
    assert torch.isfinite(logz).all()
    logz.sum().backward()
    torch.testing.assert_close(move.grad.sum(0).cpu(), torch.ones(1, S - 1), rtol=0, atol=1e-5)

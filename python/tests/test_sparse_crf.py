"""tesk.sparse_crf_logz against the float64 pure-torch recursion: log Z and its
gradients (edge posteriors, best-path indicators) for both semirings."""

import pytest
import torch

import tesk
import reference


def regular_graph(num_states, nz, generator):
    """A predecessor table where every state has nz predecessors and nz successors:
    column k is a permutation of the states."""
    return torch.stack([torch.randperm(num_states, generator=generator) for _ in range(nz)], dim=1)


@pytest.mark.parametrize("semiring, nz, T, N, C", [
    ("log", 5, 9, 3, 16),
    ("log", 3, 7, 2, 33),
    ("max", 5, 8, 2, 16),
    ("log", 5, 1, 1, 4),
    ("log", 3, 0, 2, 8),     # no step: log Z of start + end alone
])
def test_value_and_gradients_match_the_float64_recursion(device, semiring, nz, T, N, C):
    generator = torch.Generator().manual_seed(T * 100 + C)
    idx = regular_graph(C, nz, generator)
    scores = torch.randn(T, N, C, nz, generator=generator)
    start, end = torch.randn(N, C, generator=generator), torch.randn(N, C, generator=generator)
    weights = torch.rand(N, generator=generator) + 0.5  # a loss that weighs the sequences differently

    inputs = [x.to(device).requires_grad_() for x in (scores, start, end)]
    logz = tesk.sparse_crf_logz(inputs[0], idx, semiring, start_scores=inputs[1], end_scores=inputs[2])
    (logz * weights.to(device)).sum().backward()

    expected, gradients = reference.value_and_gradients(
        lambda s, a, b: reference.sparse_crf_logz(s, idx, a, b, semiring) * weights.double(), [scores, start, end])
    assert logz.dtype == torch.float32 and logz.shape == (N,)
    torch.testing.assert_close(logz.detach().cpu().double() * weights.double(), expected, rtol=1e-5, atol=1e-4)
    for leaf, gradient in zip(inputs, gradients):
        torch.testing.assert_close(leaf.grad.cpu().double(), gradient, rtol=1e-4, atol=1e-4)


def test_log_gradients_are_edge_posteriors(device):
    # Every step's posteriors over its transitions sum to 1.
    generator = torch.Generator().manual_seed(3)
    scores = torch.randn(6, 2, 16, 5, generator=generator).to(device).requires_grad_()
    tesk.sparse_crf_logz(scores, regular_graph(16, 5, generator)).sum().backward()
    torch.testing.assert_close(scores.grad.sum(dim=(2, 3)).cpu(), torch.ones(6, 2), rtol=0, atol=1e-5)

"""Pure-torch float64 references of the objectives: the recursions written out
over every step, differentiated by autograd."""

import torch


def sparse_crf_logz(scores, idx, start, end, semiring):
    reduce = (lambda x: torch.logsumexp(x, -1)) if semiring == "log" else (lambda x: x.amax(-1))
    alpha = start
    for t in range(scores.shape[0]):
        alpha = reduce(alpha[:, idx] + scores[t])
    return reduce(alpha + end)


def chain_logz(stay, move, initial, final):
    alpha = initial
    for t in range(stay.shape[0]):
        entered = torch.nn.functional.pad(alpha[:, :-1] + move[t], (1, 0), value=float("-inf"))
        alpha = torch.logaddexp(alpha + stay[t], entered)
    return torch.logsumexp(alpha + final, -1)


def value_and_gradients(function, inputs, *constants):
    """function(*inputs, *constants) in float64 and its gradients for the inputs."""
    leaves = [x.detach().double().requires_grad_() for x in inputs]
    value = function(*leaves, *constants)
    value.sum().backward()
    return value.detach(), [torch.zeros_like(leaf) if leaf.grad is None else leaf.grad for leaf in leaves]

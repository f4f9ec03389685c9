"""tesk.decode on raw scores planted along known state paths: the planted bases,
moves and summaries come back, from numpy arrays and torch tensors alike."""

import numpy as np
import pytest
import torch

import tesk


def planted_scores(lengths, num_states, seed):
    """Raw scores (+2 on each planted step, -2 elsewhere; stays have no column)
    and, per chunk, the bases and moves the decoder must give."""
    random = np.random.default_rng(seed)
    rows, expected = [], []
    for length in lengths:
        state, bases, moves = int(random.integers(num_states)), "", []
        steps = random.random(length) < 0.6
        if length:
            steps[random.integers(length)] = True  # a step pins down the states around it
        for t, step in enumerate(steps):
            row = np.full(4 * num_states, -2.0, dtype=np.float16)
            if step:
                previous, state = state, 4 * state % num_states + int(random.integers(4))
                row[4 * state + 4 * previous // num_states] = 2.0
            if t == 0 or step:
                bases += "ACGT"[state % 4]
            moves.append(1 if t == 0 or step else 0)
            rows.append(row)
        expected.append((bases, moves))
    scores = np.stack(rows) if rows else np.zeros((0, 4 * num_states), dtype=np.float16)
    return scores, expected


@pytest.mark.parametrize("lengths, num_states, beam_width", [
    ([12, 1, 0, 30, 7], 64, 32),   # one-timestep and empty chunks
    ([40] * 3, 256, 8),            # more states than beams
    ([25, 33], 16, 256),           # fewer states than beams, the widest beam
])
def test_planted_paths_are_recovered(device, lengths, num_states, beam_width):
    scores, expected = planted_scores(lengths, num_states, seed=len(lengths) + num_states)
    original = scores.copy()
    decoded = tesk.decode(scores, lengths, beam_width=beam_width)
    assert np.array_equal(scores, original), "the input is not modified"
    assert len(decoded) == len(lengths)
    for length, chunk, (bases, moves) in zip(lengths, decoded, expected):
        assert chunk.sequence == bases
        assert chunk.moves.tolist() == moves
        assert len(chunk.qstring) == len(bases)
        summary = chunk.summary
        assert summary.num_bases == len(bases)
        if length == 0:
            assert (summary.score, summary.stay_fraction, summary.move_fraction, summary.mean_error) == (0, 0, 0, 0)
            continue
        assert summary.score > 0
        assert summary.move_fraction == pytest.approx(len(bases) / length, rel=1e-6)
        assert summary.stay_fraction == pytest.approx(1 - len(bases) / length, abs=1e-6)
        assert summary.mean_error < 0.15  # confident bases (a one-step chunk is the least sure)
        assert all('"' <= q <= "S" for q in chunk.qstring)


def test_torch_tensor_and_bias_and_parameters(device):
    lengths = [20, 9]
    scores, expected = planted_scores(lengths, 64, seed=5)
    bias = np.full(256, 0.25, dtype=np.float16)
    options = dict(scale=4.0, beam_width=16, beam_cut=50.0, fixed_stay_score=0.5, q_scale=0.9, q_shift=1.5)
    from_numpy = tesk.decode(scores, lengths, bias=bias, **options)
    from_torch = tesk.decode(torch.from_numpy(scores).to(device), lengths, bias=torch.from_numpy(bias).to(device),
                             **options)
    for a, b, (bases, _) in zip(from_numpy, from_torch, expected):
        assert a.sequence == b.sequence == bases
        assert a.qstring == b.qstring and a.summary == b.summary
        assert np.array_equal(a.moves, b.moves)


def test_quality_follows_scale_and_shift(device):
    scores, _ = planted_scores([30], 64, seed=9)
    plain = tesk.decode(scores, [30])[0].qstring
    shifted = tesk.decode(scores, [30], q_shift=-5.0)[0].qstring
    # Phred + shift, clamped to [1, 50]: 5 lower wherever the plain value is at least 6 and not clamped at 50.
    compared = [(p, s) for p, s in zip(plain, shifted) if 39 <= ord(p) < 83]
    assert compared
    assert all(ord(s) == ord(p) - 5 for p, s in compared)

"""Fixtures of the package's tests: the device the loaded backend takes tensors
on, and a guard that fails a test if anything is launched."""

import pytest
import torch

import tesk
from tesk._library import Library


@pytest.fixture
def device():
    """The torch device for the loaded backend's launchers; skips without one."""
    if tesk.device_count() == 0:
        pytest.skip(f"libtesk's {tesk.backend()} backend sees no device")
    if tesk.backend() == "cuda" and not torch.cuda.is_available():
        pytest.skip("the cuda backend needs CUDA tensors, and torch has no CUDA device")
    return torch.device("cpu" if tesk.backend() == "cpu" else "cuda")


@pytest.fixture
def no_launch(monkeypatch):
    """Makes every launcher call fail the test."""

    def launched(self, name, *arguments):
        raise AssertionError(f"{name} was launched")

    monkeypatch.setattr(Library, "call_checked", launched)
    monkeypatch.setattr(Library, "call_unchecked", launched)

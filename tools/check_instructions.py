#!/usr/bin/env python3
"""Checks the machine code of a built libtesk.so for the instructions each kernel family
is meant to use, per architecture: the hardware tanh in the 8.x activations, the warp
integer reduction in the decoder's counts, asynchronous copies in the staged utilities
on 8.x, the 4-way byte dot product in the quantized LSTMs, tensor-core multiply-adds in
the tensor-core LSTMs on 8.x; and that no 7.x code holds an 8.x-only instruction.

A rule whose kernels are not in the build is skipped with a note, so the check grows
with the library. Exit status 1 on any failure."""

import argparse
import dataclasses
import os
import re
import sys

import fatbin

# Machine-code opcodes (with the modifiers that tell them apart) of each instruction.
INSTRUCTIONS = {
    "hardware tanh": re.compile(r"^MUFU\.TANH"),
    "warp integer reduction": re.compile(r"^REDUX\b"),
    "asynchronous copy": re.compile(r"^LDGSTS\b"),
    "4-way byte dot product": re.compile(r"^IDP\.4A\b"),
    "tensor-core multiply-add": re.compile(r"^[HI]MMA\b"),
    "matrix-fragment load": re.compile(r"^LDSM\b"),
}
EIGHT_X_ONLY = ("hardware tanh", "warp integer reduction", "asynchronous copy", "tensor-core multiply-add",
                "matrix-fragment load")

SEVEN_X = ("70", "72")
EIGHT_X = ("80", "86", "87")


@dataclasses.dataclass(frozen=True)
class Rule:
    what: str          # the kernels, in words
    pattern: str       # regular expression searched in the readable kernel name
    instruction: str   # key of INSTRUCTIONS
    present: bool      # True: every matching kernel has it; False: none has it
    archs: tuple


# The activations of the tensor-core LSTMs, the gate step and the fused LSTM come from the
# shared header (hardware tanh on 8.x); the quantized LSTMs and the decoder keep their own
# exponential-based functions on every architecture.
RULES = [
    Rule("fused half LSTM", r"^kernel_run_lstm_(fwd|reverse)$", "hardware tanh", True, EIGHT_X),
    Rule("LSTM gate step", r"\bLstmStepF16_ifgo<", "hardware tanh", True, EIGHT_X),
    Rule("bias + tanh / swish", r"\bbias_(tanh_scale_f16|swish_f16_clamp|swish_f16_i8|swish_f16_i8_inplace)\b",
         "hardware tanh", True, EIGHT_X),
    Rule("tensor-core LSTMs", r"\bLstmKernel(Brf)?<", "hardware tanh", True, EIGHT_X),
    Rule("quantized LSTMs", r"^kernel_run_lstm_(fwd|reverse)_quantized(96|128)$", "hardware tanh", False,
         SEVEN_X + EIGHT_X),
    Rule("decoder", r"^(post_gemm_no_modbase|back_guide_step|beam_search_step|compute_posts_step|decode_step)$",
         "hardware tanh", False, SEVEN_X + EIGHT_X),
    Rule("beam search counts", r"^beam_search_step$", "warp integer reduction", True, EIGHT_X),
    Rule("staged window", r"\bwindow_ntcw_f16\b", "asynchronous copy", True, EIGHT_X),
    Rule("staged bias + swish", r"\bbias_swish_f16_i8_inplace\b", "asynchronous copy", True, EIGHT_X),
    Rule("staged conversion", r"\bconvert_inplace<", "asynchronous copy", True, EIGHT_X),
    Rule("quantized LSTMs", r"^kernel_run_lstm_(fwd|reverse)_quantized(96|128)$", "4-way byte dot product", True,
         SEVEN_X + EIGHT_X),
    Rule("tensor-core LSTMs", r"\bLstmKernel(Brf)?<", "tensor-core multiply-add", True, EIGHT_X),
] + [Rule("every kernel", r"", instruction, False, SEVEN_X) for instruction in EIGHT_X_ONLY]


def evaluate(rules, code, names):
    """Applies the rules to {arch: {kernel: opcodes}}; returns (report lines, failures)."""
    lines, failures = [], 0
    for rule in rules:
        archs = [arch for arch in rule.archs if arch in code]
        if not archs:
            lines.append(f"skipped, no sm_{'/sm_'.join(rule.archs)} code: {rule.what}")
            continue
        matcher = INSTRUCTIONS[rule.instruction]
        checked = 0
        for arch in archs:
            for mangled, opcodes in code[arch].items():
                if not re.search(rule.pattern, names[mangled]):
                    continue
                checked += 1
                found = sorted(opcode for opcode in opcodes if matcher.search(opcode))
                if rule.present and not found:
                    failures += 1
                    lines.append(f"FAIL {names[mangled]} on sm_{arch} has no {rule.instruction}")
                elif not rule.present and found:
                    failures += 1
                    lines.append(f"FAIL {names[mangled]} on sm_{arch} has {rule.instruction} ({', '.join(found)})")
        verb = "has" if rule.present else "has no"
        if checked:
            lines.append(f"{rule.what} {verb} {rule.instruction} on sm_{', sm_'.join(archs)} ({checked} kernel images)")
        else:
            lines.append(f"skipped, not built yet: {rule.what} ({rule.instruction})")
    return lines, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", help="libtesk.so of a cuda build")
    parser.add_argument("--toolkit", required=True, help="root of the toolkit that built it (bin/cuobjdump)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()

    toolkit = fatbin.Toolkit(args.toolkit)
    code = fatbin.machine_code(toolkit, args.library, args.jobs)
    names = toolkit.demangle(sorted({name for kernels in code.values() for name in kernels}))
    lines, failures = evaluate(RULES, code, names)
    for line in lines:
        print(f"instructions: {line}")
    if failures:
        print(f"instructions: {failures} failures")
        sys.exit(1)


if __name__ == "__main__":
    main()

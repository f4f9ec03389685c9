#!/usr/bin/env python3
"""GPU build report of libtesk: for every kernel and architecture in the built library,
registers, spills, static shared memory, the dynamic shared memory its launcher asks
for, and the theoretical occupancy on a real part of that compute capability (the
toolkit's occupancy calculator, tools/occupancy.cpp). Writes a markdown table and, with
--check, fails where a kernel spills without leave or cannot keep the resident blocks
per multiprocessor its launch bounds promise.

Kernels appear as they are built. LAUNCHES below is the one table of per-kernel launch
figures and bounds; a built kernel without an entry is listed without occupancy."""

import argparse
import dataclasses
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import fatbin


@dataclasses.dataclass(frozen=True)
class Part:
    name: str
    multiprocessors: int
    threads_per_sm: int
    smem_per_sm: int
    smem_per_block_optin: int
    smem_reserved_per_block: int


# One real part of each compute capability the library targets, with its limits.
PARTS = {
    "70": Part("Tesla V100", 80, 2048, 98304, 98304, 0),
    "72": Part("Jetson AGX Xavier", 8, 2048, 98304, 98304, 0),
    "75": Part("Tesla T4", 40, 1024, 65536, 65536, 0),
    "80": Part("A100", 108, 2048, 167936, 166912, 1024),
    "86": Part("GeForce RTX 3090", 82, 1536, 102400, 101376, 1024),
    "87": Part("Jetson AGX Orin", 16, 1536, 167936, 166912, 1024),
}

DEFAULT_SMEM_LIMIT = 48 * 1024


@dataclasses.dataclass(frozen=True)
class Launch:
    pattern: str            # regular expression searched in the readable kernel name
    threads: int            # block size its launcher uses (the largest, where it varies)
    dynamic_smem: int       # dynamic shared memory its launcher requests, bytes
    shape: str              # where the two figures come from
    min_blocks: int = 1     # resident blocks per multiprocessor its launch bounds promise
    min_resident: int = 0   # blocks that must be resident on the whole part at once
    spills: bool = False    # whether spilling is accepted
    opt_in: bool = False    # the launcher raises the kernel's shared-memory limit
    where: tuple = ()       # architectures on which the bounds hold (all if empty)
    label: str = ""         # name in the report, for kernels whose full name is a page long


# Decoder workloads are taken at 1024 states (num_scores 4096) and beam width 32.
LAUNCHES = [
    Launch(r"^post_gemm_no_modbase$", 1024, 0, "1024 threads"),
    Launch(r"^back_guide_step$", 1024, 0, "min(num_scores/4, 1024) threads"),
    Launch(r"^beam_search_step$", 32, 8192, "32 threads; max(states*8, width*160) bytes"),
    Launch(r"^compute_posts_step$", 1024, 12288, "min(states, 1024) threads; states*12 bytes"),
    Launch(r"^decode_step$", 32, 0, "32 threads"),
    Launch(r"^kernel_run_lstm_(fwd|reverse)$", 384, 0, "384 threads", min_blocks=2),
    Launch(r"^kernel_run_lstm_(fwd|reverse)_quantized96$", 384, 0, "384 threads", min_blocks=2),
    Launch(r"^kernel_run_lstm_(fwd|reverse)_quantized128$", 512, 0, "512 threads", min_blocks=2),
    Launch(r"\bLstmStepF16_ifgo<", 128, 0, "128 threads"),
    Launch(r"\bLstmKernelBrf<384, true\b", 128, 32768, "128 threads; 32768 bytes", spills=True,
           min_resident=12, label="LstmKernelBrf<384, true>"),
    Launch(r"\bLstmKernelBrf<384, false\b", 128, 49152, "128 threads; 49152 bytes", spills=True,
           min_resident=12, opt_in=True, label="LstmKernelBrf<384, false>"),
    Launch(r"\bLstmKernel<1024, true, false>", 128, 147472, "128 threads; 147472 bytes", opt_in=True,
           where=("80", "87"), label="LstmKernel<1024, true> half"),
    Launch(r"\bLstmKernel<1024, false, false>", 128, 147472, "128 threads; 147472 bytes", opt_in=True,
           where=("80", "87"), label="LstmKernel<1024, false> half"),
    Launch(r"\bLstmKernel<1024, true, true>", 256, 143376, "256 threads; 143376 bytes", opt_in=True,
           where=("80", "87"), label="LstmKernel<1024, true> int8"),
    Launch(r"\bLstmKernel<1024, false, true>", 256, 143376, "256 threads; 143376 bytes", opt_in=True,
           where=("80", "87"), label="LstmKernel<1024, false> int8"),
    Launch(r"\bwindow_ntcw_f16\b", 1024, 0, "C*W threads, at most 1024"),
    Launch(r"\bbias_(tanh_scale_f16|swish_f16_clamp|swish_f16_i8)(<.*>)?\(", 128, 0, "128 threads"),
    Launch(r"\bbias_swish_f16_i8_inplace\b", 128, 0, "128 threads"),
    Launch(r"\bconvert(_inplace)?<", 128, 0, "128 threads"),
    Launch(r"\btranspose_f16(_smem<.*>)?\(", 128, 0, "128 threads"),
    Launch(r"^(logz_fwd|fwd_scores|bwd_scores)_(max|log_NZ5|log_NZ3)$", 1024, 8192,
           "C threads, at most 1024; 8*C bytes"),
    Launch(r"^fwd_bwd_logspace$", 1024, 8192, "S threads, at most 1024; 8*S bytes"),
    Launch(r"^fwd_bwd_logspace_loop$", 1024, 0, "min(S, 1024) threads"),
]


def readable(demangled):
    """The demangled name as the source spells it: no casts on template arguments, no
    anonymous namespace."""
    name = demangled.replace("<unnamed>::", "").replace("(bool)0", "false").replace("(bool)1", "true")
    return re.sub(r"\((?:int|unsigned int|long)\)(-?\d)", r"\1", name)


def short_name(kernel, depth_shown=2):
    """Without result type and parameter list, template arguments nested deeper than
    depth_shown elided."""
    kernel = kernel.removeprefix("void ")
    out, depth = [], 0
    for char in kernel:
        if char == "(" and depth == 0:
            break
        if char == ">":
            depth -= 1
        if depth <= depth_shown:
            out.append(char)
        if char == "<":
            if depth == depth_shown:
                out.append("…")
            depth += 1
    return "".join(out)


def display_name(row):
    return row.launch.label if row.launch and row.launch.label else short_name(row.kernel)


def launch_of(kernel):
    for launch in LAUNCHES:
        if re.search(launch.pattern, kernel):
            return launch
    return None


class Occupancy:
    """tools/occupancy.cpp built once against the toolkit's cuda_occupancy.h."""

    def __init__(self, toolkit, directory):
        source = pathlib.Path(__file__).with_name("occupancy.cpp")
        self.program = os.path.join(directory, "occupancy")
        subprocess.run(["g++", "-std=c++17", "-O1", f"-I{toolkit.root / 'include'}", str(source), "-o",
                        self.program], check=True)

    def blocks(self, queries):
        """[(arch, threads, registers, static_smem, dynamic_smem)] -> [(blocks, limits)]."""
        lines = []
        for arch, threads, registers, static_smem, dynamic_smem in queries:
            part = PARTS[arch]
            lines.append(f"{arch[0]} {arch[1]} {part.threads_per_sm} {part.smem_per_sm} {part.smem_per_block_optin} "
                         f"{part.smem_reserved_per_block} {threads} {registers} {static_smem} {dynamic_smem}")
        answer = subprocess.run([self.program], input="\n".join(lines) + "\n", check=True, capture_output=True,
                                text=True).stdout.splitlines()
        results = []
        for line in answer:
            blocks, limits = line.split()
            if blocks == "error":
                raise RuntimeError(f"occupancy calculator error {limits}")
            results.append((int(blocks), limits))
        return results


@dataclasses.dataclass
class Row:
    kernel: str
    arch: str
    registers: int
    spill_stores: object
    spill_loads: object
    stack: int
    static_smem: int
    launch: object
    blocks: object = None
    limits: str = ""
    notes: str = ""
    problems: list = dataclasses.field(default_factory=list)


def collect(toolkit, library, jobs):
    usage = fatbin.resource_usage(toolkit, library)
    spills = fatbin.spills(toolkit, library, jobs)
    names = {mangled: readable(name) for mangled, name in toolkit.demangle(sorted({n for _, n in usage})).items()}
    rows = []
    for (arch, mangled), figures in usage.items():
        spilled = spills.get((arch, mangled))
        row = Row(names[mangled], arch, figures["REG"], spilled and spilled["spill_stores"],
                  spilled and spilled["spill_loads"], figures["STACK"], figures["SHARED"], launch_of(names[mangled]))
        if spilled is None:
            row.problems.append("no PTX to take spill figures from")
        elif spilled["REG"] != figures["REG"]:
            row.problems.append(f"ptxas gives {spilled['REG']} registers, the build {figures['REG']}")
        rows.append(row)
    rows.sort(key=lambda row: (display_name(row), row.kernel, row.arch))
    return rows


def judge(rows, occupancy):
    known = [row for row in rows if row.launch is not None and row.arch in PARTS]
    answers = occupancy.blocks([(row.arch, row.launch.threads, row.registers, row.static_smem,
                                 row.launch.dynamic_smem) for row in known])
    for row, (blocks, limits) in zip(known, answers):
        row.blocks, row.limits = blocks, limits
        launch, part = row.launch, PARTS[row.arch]
        if (row.spill_stores or row.spill_loads) and not launch.spills:
            row.problems.append(f"spills {row.spill_stores} bytes stored, {row.spill_loads} loaded")
        if not launch.opt_in and row.static_smem + launch.dynamic_smem > DEFAULT_SMEM_LIMIT:
            row.problems.append("shared memory above the default 48 KiB per block")
        if launch.where and row.arch not in launch.where:
            row.notes = f"bounds apply on sm_{', sm_'.join(launch.where)}" + (
                f"; does not fit a {part.name}" if blocks == 0 else "")
            continue
        if blocks < launch.min_blocks:
            row.problems.append(f"{blocks} resident blocks per multiprocessor, needs {launch.min_blocks}")
        if blocks * part.multiprocessors < launch.min_resident:
            row.problems.append(f"{blocks * part.multiprocessors} blocks resident on a {part.name}, "
                                f"needs {launch.min_resident}")


def occupancy_text(row):
    if row.launch is None:
        return "no launch entry", ""
    if row.arch not in PARTS:
        return "no part", ""
    warps = -(-row.launch.threads // 32)
    percent = 100 * row.blocks * warps * 32 // PARTS[row.arch].threads_per_sm
    return f"{row.blocks} ({percent}%)", row.limits


def markdown(rows, toolkit_version, elf, ptx):
    out = ["# GPU build report", "",
           "Generated by `tools/gpu_report.py` from the device code of a cuda build of libtesk; do not edit.", "",
           f"Toolchain: CUDA {toolkit_version}. Machine code for sm_{', sm_'.join(elf)}; "
           f"PTX for compute_{', compute_'.join(ptx)}.", "",
           "Occupancy: resident blocks per multiprocessor (share of the part's threads) at the launch in the "
           "*launch* column, from the toolkit's occupancy calculator, with the resource that limits it. "
           "Spills are bytes stored / loaded per thread as ptxas reports them. Dynamic shared memory is "
           "what the launcher requests (at the workload named in the launch column).", "",
           "| compute capability | part | multiprocessors | threads per SM | shared memory per SM | "
           "opt-in per block |", "|---|---|---|---|---|---|"]
    for arch in elf:
        if arch in PARTS:
            part = PARTS[arch]
            out.append(f"| {arch[0]}.{arch[1]} | {part.name} | {part.multiprocessors} | {part.threads_per_sm} | "
                       f"{part.smem_per_sm} | {part.smem_per_block_optin} |")
    failing = [row for row in rows if row.problems]
    out += ["", f"Checks: {len(failing)} of {len(rows)} kernel images break their bounds."]
    out += [f"- `{display_name(row)}` on sm_{row.arch}: {'; '.join(row.problems)}" for row in failing]
    out += ["", "| kernel | arch | registers | spills | stack | static smem | dynamic smem | launch | "
            "blocks/SM | limited by | check |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in rows:
        blocks, limits = occupancy_text(row)
        spill = "?" if row.spill_stores is None else f"{row.spill_stores} / {row.spill_loads}"
        launch = row.launch
        check = "; ".join(row.problems) if row.problems else (row.notes or "ok") if launch else ""
        kernel = display_name(row).replace("|", "\\|")
        out.append(f"| `{kernel}` | {row.arch} | {row.registers} | {spill} | {row.stack} | {row.static_smem} | "
                   f"{launch.dynamic_smem if launch else ''} | {launch.shape if launch else ''} | {blocks} | "
                   f"{limits} | {check} |")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", help="libtesk.so of a cuda build")
    parser.add_argument("--toolkit", required=True, help="root of the toolkit that built it (bin/nvcc, include/)")
    parser.add_argument("--output", required=True, help="markdown file to write")
    parser.add_argument("--check", action="store_true", help="exit 1 where a kernel breaks its bounds")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()

    toolkit = fatbin.Toolkit(args.toolkit)
    rows = collect(toolkit, args.library, args.jobs)
    with tempfile.TemporaryDirectory() as directory:
        judge(rows, Occupancy(toolkit, directory))
    elf, ptx = fatbin.architectures(toolkit, args.library)
    pathlib.Path(args.output).write_text(markdown(rows, toolkit.version(), elf, ptx))

    kernels = {row.kernel for row in rows}
    unlisted = sorted({display_name(row) for row in rows if row.launch is None})
    print(f"gpu report: {len(kernels)} kernels on sm_{', sm_'.join(elf)} written to {args.output}")
    for kernel in unlisted:
        print(f"gpu report: note: no launch entry for {kernel}; listed without occupancy")
    problems = [row for row in rows if row.problems]
    for row in problems:
        print(f"gpu report: {display_name(row)} on sm_{row.arch}: {'; '.join(row.problems)}")
    if args.check and problems:
        sys.exit(1)


if __name__ == "__main__":
    main()

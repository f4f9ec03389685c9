#!/usr/bin/env python3
"""Modelled GPU time of libtesk's kernels from the counters of their executed PTX.

simt counts, per launch, what each kernel does (SIMT_PROFILE: warp instructions by
class, global sectors, shared-memory wavefronts, barriers; bench/profile_shapes.py
gathers them for the realistic shapes into bench/profile_records.jsonl). This turns
them into a time on each of five real parts and writes the "Modelled time" section
of docs/gpu_report.md (--write) or checks that the committed section is current
(--check).

The model, per launch on a part:
- The busiest multiprocessor holds ceil(blocks / SMs) of the blocks, and that share of
  every count, or the heaviest block's share of the instructions where the blocks'
  work is uneven by design (a block with no chunk to serve returns at once); not so
  for the tensor-core LSTMs, whose blocks take work from a queue or wait for one
  another, so that their split on simt's few workers says nothing of a GPU's; it issues at most one warp instruction per clock per scheduler (4),
  and no more than one per resident warp.
- Throughput bounds: issue; each pipe (warp instructions × 32 over its lanes per
  clock); the load/store unit (32 lanes per clock); shared memory (one wavefront per
  clock); L1 (4 sectors per clock); L2 (all sectors over the part's L2 bandwidth);
  DRAM (the distinct sectors read and written over its bandwidth). The time is the
  largest bound ...
- ... plus, for kernels whose blocks walk a recurrence, a latency per step: each
  barrier of a step costs a barrier and a shared-memory round trip, each warp
  collective a shared-memory latency, and, where each block loads global memory at
  every step, one memory latency (L2 if the launch's data fit in L2, else DRAM); a
  grid-wide step synchronisation two L2 round trips.
- Lower bound: the largest of the distinct bytes over DRAM bandwidth, the arithmetic
  (fp32, fp16, special function and tensor instructions) over the whole part's
  peak, and, for a recurrence, its steps × one barrier and shared-memory round
  trip (one shared-memory latency without barriers; two L2 round trips for a grid
  synchronisation).

Counts include the polls of blocks that wait for other blocks (the tensor-core LSTMs'
per-step synchronisation), which simt, running a few blocks at a time, makes many
more of than a GPU holding every block; those rows are upper bounds."""

import argparse
import collections
import dataclasses
import json
import math
import pathlib
import re
import sys

import gpu_report

ROOT = pathlib.Path(__file__).resolve().parent.parent
RECORDS = ROOT / "bench" / "profile_records.jsonl"
REPORT = ROOT / "docs" / "gpu_report.md"
HEADING = "## Modelled time"


@dataclasses.dataclass(frozen=True)
class Part:
    name: str
    arch: str                 # as in the report's tables: "80"
    multiprocessors: int
    clock_mhz: int            # boost clock
    dram_gb_per_s: float
    l2_bytes: int
    l2_bytes_per_clock: int
    fp32: int                 # lanes per clock per multiprocessor
    fp16: int                 # half2 instructions count as one lane each
    fp64: int
    tensor_f16: int           # multiply-adds per clock per multiprocessor, f16 with f16 accumulation
    tensor_int8: int
    barrier_cycles: int
    shared_cycles: int
    l2_cycles: int
    dram_cycles: int


# Per-multiprocessor rates common to the five parts (CUDA C++ Programming Guide,
# "Arithmetic Instructions" throughput table, compute capability 7.x and 8.x; SM
# diagrams of the Volta and Ampere whitepapers): lanes per clock.
ISSUE_PER_CLOCK = 4          # one warp instruction per clock from each of 4 schedulers
INTEGER = 64
CONVERSION = 16
SPECIAL = 16                 # ex2, lg2, rcp, rsqrt, sqrt, sin, cos, tanh
WARP_COLLECTIVE = 32         # shuffles
LOAD_STORE = 32              # 32 LD/ST lanes
SHARED_WAVEFRONTS = 1        # 32 banks × 4 bytes per clock
L1_SECTORS = 4               # 128 bytes per clock

# Sources: V100 — NVIDIA Tesla V100 whitepaper (80 SMs, 1530 MHz, 900 GB/s HBM2,
# 6 MB L2, 125 Tflop/s tensor); Xavier — Jetson AGX Xavier data sheet (8 SMs,
# 1377 MHz, 136.5 GB/s LPDDR4x, 512 KB L2, 11 Tflop/s fp16 / 22 Top/s int8 tensor);
# A100 — NVIDIA A100 whitepaper (108 SMs, 1410 MHz, 1555 GB/s, 40 MB L2, 5120 B/clk
# L2 read bandwidth, 312 Tflop/s fp16 and 624 Top/s int8 tensor); RTX 3090 — GA102
# whitepaper (82 SMs, 1695 MHz, 936 GB/s, 6 MB L2, 142 Tflop/s fp16-accumulate and
# 284 Top/s int8 tensor); Orin — Jetson AGX Orin data sheet (16 SMs, 1300 MHz,
# 204.8 GB/s LPDDR5, 4 MB L2, 170 sparse Top/s int8 GPU tensor = 85 dense).
# Pipe rates: the programming guide's table (fp32 64 lanes/clk on 7.x and 8.0, 128
# on 8.6 and 8.7; fp16 128 on 7.x, 256 on 8.x; fp64 32 on 7.0 and 8.0, 2 elsewhere).
# L2 bandwidth: A100 published; V100 from A100's "2.3× V100"; the other three are
# not published and are assumed (3090 2048, Orin 1024, Xavier 512 B/clk).
# Latencies in cycles: shared memory, L2 and DRAM from Jia et al., "Dissecting the
# NVIDIA Volta GPU Architecture via Microbenchmarking" (2018; 19, 193, ~400) for 7.x
# and Abdelkhalik et al., "Demystifying the Nvidia Ampere Architecture through
# Microbenchmarking" (2022; 23, 200, 290) for 8.x; a block barrier is assumed to
# cost 20 cycles once its warps have arrived.
PARTS = {
    "7.0": Part("Tesla V100", "70", 80, 1530, 900, 6 << 20, 2226, 64, 128, 32, 512, 0, 20, 19, 193, 400),
    "7.2": Part("Jetson AGX Xavier", "72", 8, 1377, 136.5, 512 << 10, 512, 64, 128, 2, 512, 1024, 20, 19, 193, 400),
    "8.0": Part("A100", "80", 108, 1410, 1555, 40 << 20, 5120, 64, 256, 32, 1024, 2048, 20, 23, 200, 290),
    "8.6": Part("GeForce RTX 3090", "86", 82, 1695, 936, 6 << 20, 2048, 128, 256, 2, 512, 1024, 20, 23, 200, 290),
    "8.7": Part("Jetson AGX Orin", "87", 16, 1300, 204.8, 4 << 20, 1024, 128, 256, 2, 1024, 2048, 20, 23, 200, 290),
}
PART_ORDER = ["8.0", "8.6", "8.7", "7.0", "7.2"]

MEMORY_CLASSES = ["global_load", "global_store", "shared_load", "shared_store", "local_load", "local_store",
                  "constant_load", "async_copy", "atomic"]
F16_MMA_MULTIPLY_ADDS = 16 * 8 * 16   # mma.m16n8k16
INT8_MMA_MULTIPLY_ADDS = 16 * 8 * 32  # mma.m16n8k32

# Kernels whose blocks walk a recurrence, and how their steps synchronise.
RECURRENCES = [
    (r"^(back_guide_step|beam_search_step|compute_posts_step|decode_step)$", "block"),
    (r"^kernel_run_lstm_", "block"),
    (r"^(logz_fwd|fwd_scores|bwd_scores)_", "block"),
    (r"^fwd_bwd_logspace", "block"),
    (r"^LstmKernel", "grid"),
]

# Kernels whose blocks take their work from a queue or wait for one another: how
# their counts split over the blocks depends on simt's schedule.
SCHEDULE_DEPENDENT = [r"^LstmKernel"]

# What each program's launches are, in order (a kernel launched twice is told apart).
SHAPES = {
    "bench_decoder": "16 chunks × 1000 timesteps × 1024 states, beam width 32",
    "bench_lstm": "64 chunks × 1000 steps",
    "bench_training": "64 × 1000 × 1024",
    "bench_util": "64 MiB",
    "bench_cutlass_lstm": "batch 512, layer size 768, 1000 steps",
    "bench_cutlass_lstm_384": "batch 512, 1000 steps",
}
# Workloads without records on some parts: kernel, workload, parts, why.
NOT_RUN = [
    ("LstmKernel<1024, …> half", "batch 512, layer size 768, 1000 steps", ("8.6",),
     "does not fit: 147472 bytes of shared memory per block"),
    ("LstmKernel<1024, …> half", "batch 512, layer size 768, 1000 steps", ("7.0", "7.2"),
     "not run: the launcher needs compute capability 8.x"),
    ("LstmKernelBrf<384, …>", "batch 512, 1000 steps", ("7.0", "7.2"),
     "not run: the launcher needs compute capability 8.x"),
]

LAUNCH_NOTES = {
    ("bench_util", 3): "4096 × 8192 tiled",
    ("bench_util", 4): "plain, 4096 × 1",
    ("bench_util", 5): "plain, 1 × 4096",
    ("bench_cutlass_lstm_384", 0): "interleaved",
    ("bench_cutlass_lstm_384", 1): "row-major",
}


def display_name(kernel):
    """The report's name of a kernel (tools/gpu_report.py)."""
    readable = gpu_report.readable(kernel)
    launch = gpu_report.launch_of(readable)
    return launch.label if launch and launch.label else gpu_report.short_name(readable)


def flatten(record, prefix=""):
    values = {}
    for key, value in record.items():
        if isinstance(value, dict):
            values.update(flatten(value, prefix + key + "."))
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            values[prefix + key] = value
    return values


@dataclasses.dataclass
class Launch:
    program: str
    index: int
    kernel: str
    arch: str        # "8.0"
    threads: int
    steps: int       # the steps modelled (0: not a stepped workload)
    counts: dict     # flattened counters, extrapolated to `steps`
    extrapolated: bool


def launches(records):
    """Records grouped by program, compute capability and launch index, extrapolated
    linearly to the modelled step count where a program ran at two."""
    groups = collections.defaultdict(list)
    for record in records:
        groups[(record["program"], record["compute_capability"], record["launch"])].append(record)
    out = []
    for (program, arch, index), group in sorted(groups.items()):
        group.sort(key=lambda r: r["steps"] or 0)
        last = group[-1]
        target = last["modelled_steps"] or 0
        counts = flatten(last)
        if len(group) >= 2:
            first = group[0]
            a, b = first["steps"], last["steps"]
            low = flatten(first)
            counts = {key: low[key] + (value - low[key]) * (target - a) / (b - a) for key, value in counts.items()}
        threads = last["block"][0] * last["block"][1] * last["block"][2]
        out.append(Launch(program, index, last["kernel"], arch, threads, target, counts, len(group) >= 2))
    return out


def recurrence_of(name):
    for pattern, kind in RECURRENCES:
        if re.search(pattern, name):
            return kind
    return None


@dataclasses.dataclass
class Estimate:
    modelled: float      # seconds
    lower_bound: float
    limit: str
    coalescing: float    # useful bytes over sector bytes; None without global accesses
    conflicts: float     # extra wavefronts per shared request; None without shared accesses


def estimate(launch, part, resident_blocks, name):
    c = collections.defaultdict(float, launch.counts)
    clock = part.clock_mhz * 1e6
    blocks = c["blocks"]
    warps_per_block = math.ceil(launch.threads / 32)
    busiest = math.ceil(blocks / part.multiprocessors)
    instructions = sum(value for key, value in c.items() if key.startswith("instructions."))
    share = busiest / blocks
    if instructions and not any(re.search(pattern, name) for pattern in SCHEDULE_DEPENDENT):
        share = max(share, c["max_block_instructions"] / instructions)
    warps_per_sm = min(busiest, resident_blocks) * warps_per_block
    i = lambda cls: c["instructions." + cls]
    sectors = sum(c[f"global.{d}.sectors"] for d in ("load", "store", "atomic", "async_copy"))
    useful = sum(c[f"global.{d}.bytes"] for d in ("load", "store", "atomic", "async_copy"))
    wavefronts = sum(c[f"shared.{d}.wavefronts"] for d in ("load", "store", "atomic", "async_copy"))
    ideal = sum(c[f"shared.{d}.ideal_wavefronts"] for d in ("load", "store", "atomic", "async_copy"))
    shared_requests = sum(c[f"shared.{d}.requests"] for d in ("load", "store", "atomic", "async_copy"))
    distinct_bytes = 32 * (c["global_unique_sectors.read"] + c["global_unique_sectors.written"])
    dram_rate = part.dram_gb_per_s * 1e9

    per_sm = lambda count, rate: count * share / rate / clock
    tensor_cycles = (i("tensor") * F16_MMA_MULTIPLY_ADDS / part.tensor_f16 +
                     (i("tensor_int8") * INT8_MMA_MULTIPLY_ADDS / part.tensor_int8 if part.tensor_int8 else 0))
    bounds = {
        "issue": per_sm(instructions, min(ISSUE_PER_CLOCK, warps_per_sm)),
        "fp32": per_sm(32 * i("fp32"), part.fp32),
        "fp16": per_sm(32 * i("fp16"), part.fp16),
        "fp64": per_sm(32 * i("fp64"), part.fp64),
        "integer": per_sm(32 * i("integer"), INTEGER),
        "conversion": per_sm(32 * i("conversion"), CONVERSION),
        "special function": per_sm(32 * i("special"), SPECIAL),
        "warp collectives": per_sm(32 * i("warp_collective"), WARP_COLLECTIVE),
        "tensor": tensor_cycles * share / clock,
        "load/store": per_sm(32 * sum(i(cls) for cls in MEMORY_CLASSES), LOAD_STORE),
        "shared memory": per_sm(wavefronts, SHARED_WAVEFRONTS),
        "L1": per_sm(sectors, L1_SECTORS),
        "L2": 32 * sectors / (part.l2_bytes_per_clock * clock),
        "DRAM": distinct_bytes / dram_rate,
    }
    limit = max(bounds, key=bounds.get)
    throughput = bounds[limit]
    peak = lambda count, rate: count / (rate * part.multiprocessors * clock)
    arithmetic = max(peak(32 * i("fp32"), part.fp32), peak(32 * i("fp16"), part.fp16),
                     peak(32 * i("fp64"), part.fp64), peak(32 * i("special"), SPECIAL),
                     tensor_cycles / (part.multiprocessors * clock))
    lower = max(distinct_bytes / dram_rate, arithmetic)

    kind = recurrence_of(name)
    latency = 0.0
    if kind is not None and launch.steps:
        steps = launch.steps
        loads_per_step = (c["global.load.requests"] + c["global.async_copy.requests"]) / (blocks * steps)
        memory = 0 if loads_per_step < 1 else part.l2_cycles if distinct_bytes <= part.l2_bytes else part.dram_cycles
        barriers_per_step = c["max_block_barriers"] / steps
        collectives_per_step = i("warp_collective") / (blocks * warps_per_block) / steps
        step = (barriers_per_step * (part.barrier_cycles + part.shared_cycles) +
                collectives_per_step * part.shared_cycles + memory)
        chain = part.shared_cycles + (part.barrier_cycles if barriers_per_step > 0 else 0)
        if kind == "grid":
            step += 2 * part.l2_cycles
            chain = 2 * part.l2_cycles
        latency = steps * step / clock
        lower = max(lower, steps * chain / clock)
        if latency > throughput:
            limit = "step latency"
    coalescing = useful / (32 * sectors) if sectors else None
    conflicts = (wavefronts - ideal) / shared_requests if shared_requests else None
    return Estimate(throughput + latency, lower, limit, coalescing, conflicts)


def time_text(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} µs"


def section(records, resident):
    """The markdown of the section; `resident` maps (report name, arch) to resident
    blocks per multiprocessor, from the report's occupancy table."""
    all_launches = launches(records)
    out = [HEADING, "",
           "Generated by `tools/gpu_model.py` from the counters simt takes of the kernels' PTX "
           "(`SIMT_PROFILE`), gathered by `bench/profile_shapes.py` into `bench/profile_records.jsonl`; "
           "the model and its figures are described in `tools/gpu_model.py`. Modelled time: the largest "
           "throughput bound of the busiest multiprocessor, plus a latency per step for kernels whose "
           "blocks walk a recurrence. Lower bound: distinct bytes over DRAM bandwidth, arithmetic over "
           "peak, or the recurrence's latency chain, whichever is largest. Coalescing: bytes the lanes "
           "ask for over the bytes of the 32-byte sectors touched. Conflicts: extra bank wavefronts per "
           "shared-memory request. The tensor-core LSTMs' blocks wait for one another at every step, and "
           "their counts hold the polls of those waits, which simt, running a few blocks at a time, makes "
           "far more of than a GPU on which all of them are resident: their rows are upper bounds, and "
           "where a row is limited by integer or issue rather than the tensor cores, the polls are what "
           "limits it.", ""]
    programs = sorted({launch.program for launch in all_launches if launch.extrapolated})
    if programs:
        out += ["Extrapolated linearly to 1000 steps from runs over fewer steps: " +
                ", ".join(f"`{p}` ({', '.join(str(s) for s in sorted({r['steps'] for r in records if r['program'] == p}))} steps)"
                          for p in programs) + ".", ""]
    for arch in PART_ORDER:
        part = PARTS[arch]
        out += [f"### {part.name} ({arch})", "",
                "| kernel | workload | modelled | lower bound | ratio | limited by | coalescing | conflicts |",
                "|---|---|---|---|---|---|---|---|"]
        for launch in [launch for launch in all_launches if launch.arch == arch]:
            name = display_name(launch.kernel)
            workload = SHAPES.get(launch.program, launch.program)
            note = LAUNCH_NOTES.get((launch.program, launch.index))
            if note:
                workload += f", {note}"
            blocks = resident.get((name, part.arch))
            kernel = name.replace("|", "\\|")
            if not blocks:
                out.append(f"| `{kernel}` | {workload} | does not fit | | | | | |")
                continue
            e = estimate(launch, part, blocks, name)
            coalescing = f"{100 * e.coalescing:.0f}%" if e.coalescing is not None else "–"
            conflicts = f"{e.conflicts:.2f}" if e.conflicts is not None else "–"
            out.append(f"| `{kernel}` | {workload} | {time_text(e.modelled)} | {time_text(e.lower_bound)} | "
                       f"{e.modelled / e.lower_bound:.2f} | {e.limit} | {coalescing} | {conflicts} |")
        for kernel, workload, archs, why in NOT_RUN:
            if arch in archs:
                out.append(f"| `{kernel}` | {workload} | {why} | | | | | |")
        out.append("")
    return "\n".join(out)


def resident_from_report(text):
    """(kernel, arch) → resident blocks per multiprocessor, from the report's occupancy table."""
    resident = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 11 and cells[0].startswith("`") and re.match(r"^\d+ \(", cells[8]):
            resident[(cells[0].strip("`").replace("\\|", "|"), cells[1])] = int(cells[8].split()[0])
    return resident


def read_records(path=RECORDS):
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def replace_section(report, new_section):
    head = report.split("\n" + HEADING + "\n")[0].rstrip("\n")
    return head + "\n\n" + new_section.rstrip("\n") + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--write", action="store_true", help="rewrite the section of docs/gpu_report.md")
    action.add_argument("--check", action="store_true", help="exit 1 if the committed section is not current")
    args = parser.parse_args()
    report = REPORT.read_text()
    updated = replace_section(report, section(read_records(), resident_from_report(report)))
    if args.write:
        REPORT.write_text(updated)
        print(f"gpu model: {REPORT.relative_to(ROOT)} rewritten")
    elif updated != report:
        print("gpu model: the \"Modelled time\" section of docs/gpu_report.md is not what "
              "bench/profile_records.jsonl gives; run tools/gpu_model.py --write")
        sys.exit(1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Modelled GPU time of libtesk's kernels from the counters of their executed PTX.

simt counts, per launch, what each kernel does (SIMT_PROFILE: warp instructions by
class, global sectors, shared-memory wavefronts, barriers, the polls of waits kept
apart from work, the critical path of the longest block and the read-after-write
sectors; bench/profile_shapes.py gathers them into bench/profile_records.jsonl).
This turns them into a time on each of five real parts at two shapes and writes the
"Modelled time" section of docs/gpu_report.md (--write) or checks that the committed
section is current (--check).

Shapes. The latency shape is the benchmark's own batch (16 decoder chunks, 64 LSTM
chunks or training sequences). The throughput shape is the batch a runtime runs on
the part: enough items for four waves of resident working blocks on every
multiprocessor of the program's launch with the most, capped by half the part's memory
(the rest left to the network's other layers) at the program's own bytes per item,
rounded down to whole multiprocessor counts. Its counts are those of a smaller run
whose blocks are identical (one per chunk or sequence; the decoder at 32 chunks, one
full warp of decode_step), scaled linearly in the batch; per-block maxima and the
critical path stay. The tensor utilities and the tensor-core LSTMs whose launcher sizes
the grid to the part (the work-queue form, one block per multiprocessor, and the 384
forms, as many blocks as are resident) already fill the part at their benchmark shape,
which serves as both. The batch-tile form runs one block per 64 sequences, eight at the
benchmark's 512 (a latency case on every part); its blocks own their rows and are
identical, so its throughput shape is scaled from them.

The model, per launch on a part:
- Work is every counted instruction minus the polls of waits (simt runs a few blocks
  at a time and polls far more than a GPU holding every block).
- The busiest multiprocessor holds ceil(blocks / SMs) of the blocks, and that share
  of every count, or the heaviest block's share where the blocks' work is uneven by
  design; not so for the tensor-core LSTMs, whose blocks take work from a queue or
  wait for one another. Blocks that return at once by design (three in four of a
  direct LSTM's) neither hide latency nor take a place in a wave. The tensor-core
  LSTMs whose blocks' tiles are fixed by design (the batch-tile and 384 forms) pass a
  barrier per K-block of each tile and a few per step, so the launch's barriers over
  the heaviest block's count it in heaviest blocks (those that exit at once pass
  none: at batch 512, 2 of the 18 groups of 12 blocks the A100 holds of a 384 form);
  the busiest multiprocessor holds as many of them as it holds blocks, all resident at
  once (where 3 of the 3090's 13 groups take two batch tiles each, two of those
  blocks on one multiprocessor). The work-queue form's split is simt's schedule: each
  of its blocks takes an equal share.
- Throughput bounds: issue, at one warp instruction per clock per scheduler (4),
  derated when the resident warps cannot hide the mean dependent latency of the
  instruction mix (Little's law, one instruction in flight per warp: a scheduler
  issues min(1, warps / latency) per clock; not for the tensor-core LSTMs, whose
  multistage mainloops keep independent instructions in flight); each pipe (warp
  instructions × 32 over its lanes per clock); the load/store unit; shared memory
  (one wavefront per clock); L1 (4 sectors per clock); L2 (all sectors over the
  achievable L2 bandwidth); DRAM (the DRAM bytes over the achievable DRAM bandwidth).
- DRAM bytes: sectors first read (not those a block reads back after writing them,
  which the write-back L2 serves) plus the distinct sectors written (the lines the L2
  still holds dirty at a launch's end are written back during the next launch).
- Critical path: the longest block's chain, the longest warp of each barrier
  interval at its dependent latency per instruction class, plus the memory round
  trips on that warp's dependency chain (DRAM where a load touches a sector first,
  else L2; simt/ptx/profile.cpp counts them); a multiprocessor runs
  ceil(busiest / resident) such chains one after another.
- The modelled time is the largest throughput bound or the critical path; for the
  tensor-core LSTMs, whose blocks simt's schedule feeds, the largest throughput bound
  plus two L2 round trips per step for the grid-wide step synchronisation.
- Lower bound: the largest of the DRAM bytes over the achievable DRAM bandwidth, the
  arithmetic (fp32, fp16, special function and tensor instructions) over the whole
  part's peak, and, for a recurrence, its steps × one barrier and shared-memory round
  trip (one shared-memory latency without barriers; two L2 round trips for a grid
  synchronisation).

Figures and their sources are in tools/gpu_parts.py."""

import argparse
import collections
import dataclasses
import json
import math
import pathlib
import re
import sys

import gpu_kernels
import gpu_parts

ROOT = pathlib.Path(__file__).resolve().parent.parent
RECORDS = ROOT / "bench" / "profile_records.jsonl"
REPORT = ROOT / "docs" / "gpu_report.md"
HEADING = "## Modelled time"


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

# The modelled parts (their figures and sources: tools/gpu_parts.py), by compute capability "8.0".
PARTS = {part.version: part for part in gpu_parts.PARTS.values() if part.modelled}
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
# Of those, the kernels whose blocks draw their tiles from a queue.
QUEUE_DRAWN = [r"^LstmKernel<1024, true>"]

# Kernels whose launcher sizes the grid to the part, not to the batch: their benchmark
# shape fills the part and is not scaled to a throughput batch.
GRID_OF_THE_PART = [r"^LstmKernel<1024, true>", r"^LstmKernelBrf"]


@dataclasses.dataclass(frozen=True)
class Workload:
    describe: str       # the workload, with {batch} for the batch
    unit: str           # of the throughput: "timesteps/s" or "GB/s"
    steps: int          # timesteps per item (0: throughput in bytes)
    batch: int          # of the latency shape
    scaled: bool        # whether a throughput shape is scaled from identical blocks


WORKLOADS = {
    "bench_decoder": Workload("{batch} chunks × 1000 timesteps × 1024 states, beam width 32", "timesteps/s",
                              1000, 16, True),
    "bench_lstm": Workload("{batch} chunks × 1000 steps", "timesteps/s", 1000, 64, True),
    "bench_training": Workload("{batch} × 1000 × 1024", "timesteps/s", 1000, 64, True),
    "bench_util": Workload("64 MiB", "GB/s", 0, 1, False),
    "bench_cutlass_lstm": Workload("batch {batch}, layer size 768, 1000 steps", "timesteps/s", 1000, 512, True),
    "bench_cutlass_lstm_384": Workload("batch {batch}, 1000 steps", "timesteps/s", 1000, 512, False),
}
WAVES = 4                  # of resident blocks per multiprocessor at the throughput shape
MEMORY_SHARE = 0.5         # of the part's memory a throughput batch may take

# Workloads without records on some parts: kernel, program, parts, why.
NOT_RUN = [
    ("LstmKernel<1024, …> half", "bench_cutlass_lstm", ("8.6",),
     "does not fit: 147472 bytes of shared memory per block"),
    ("LstmKernel<1024, …> half", "bench_cutlass_lstm", ("7.0", "7.2"),
     "not run: the launcher needs compute capability 8.x"),
    ("LstmKernelBrf<384, …>", "bench_cutlass_lstm_384", ("7.0", "7.2"),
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
    """The report's name of a kernel (tools/gpu_kernels.py)."""
    return gpu_kernels.label(gpu_kernels.readable(kernel))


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
    shape: str       # "latency" or "throughput": the shape its records were taken for
    batch: int       # items the records ran
    threads: int
    steps: int       # the steps modelled (0: not a stepped workload)
    counts: dict     # flattened counters, extrapolated to `steps`
    extrapolated: bool


def launches(records):
    """Records grouped by program, shape, compute capability and launch index,
    extrapolated linearly to the modelled step count where a program ran at two."""
    groups = collections.defaultdict(list)
    for record in records:
        key = (record["program"], record.get("shape", "latency"), record["compute_capability"], record["launch"])
        groups[key].append(record)
    out = []
    for (program, shape, arch, index), group in sorted(groups.items()):
        group.sort(key=lambda r: r["steps"] or 0)
        last = group[-1]
        target = last["modelled_steps"] or 0
        counts = flatten(last)
        if len(group) >= 2:
            first = group[0]
            a, b = first["steps"], last["steps"]
            low = flatten(first)
            counts = {key: low.get(key, 0) + (value - low.get(key, 0)) * (target - a) / (b - a)
                      for key, value in counts.items()}
        threads = last["block"][0] * last["block"][1] * last["block"][2]
        batch = last.get("batch") or WORKLOADS[program].batch
        out.append(Launch(program, index, last["kernel"], arch, shape, batch, threads, target, counts,
                          len(group) >= 2))
    return out


# Counters that describe one block, the launch's shape or the record, not a sum over blocks.
UNSCALED = ("max_", "critical_path.", "dynamic_shared", "static_shared", "launch", "batch", "steps", "modelled_steps")


def scaled(launch, batch):
    """The launch at another batch of identical blocks: sums scale, per-block figures stay."""
    factor = batch / launch.batch
    counts = {key: value if key.startswith(UNSCALED) else value * factor for key, value in launch.counts.items()}
    return dataclasses.replace(launch, batch=batch, counts=counts)


def dram_bytes(counts):
    """Bytes the launch moves to and from DRAM: the sectors it reads first and the
    sectors it writes, each once. The write-back L2 serves the reads of sectors a block
    wrote earlier, and takes repeated writes of a sector as one; the lines it still
    holds dirty at the launch's end are written back while the next launch runs, so a
    launch in a runtime's stream pays for all its writes."""
    first_read = counts.get("global_unique_sectors.read", 0) - counts.get("global_unique_sectors.read_after_write", 0)
    return 32 * (first_read + counts.get("global_unique_sectors.written", 0))


def schedule_dependent(name):
    return any(re.search(pattern, name) for pattern in SCHEDULE_DEPENDENT)


def grid_of_the_part(name):
    return any(re.search(pattern, name) for pattern in GRID_OF_THE_PART)


def working_blocks(counts, name):
    """Blocks that do the heaviest block's work: all of them, unless some return at
    once by design (a direct LSTM block serves four chunks, the launch has one block
    per chunk)."""
    blocks = counts["blocks"]
    heaviest = counts.get("max_block_instructions", 0)
    if schedule_dependent(name) or not heaviest:
        return blocks
    # Data-dependent work makes the heaviest block a little heavier than the rest:
    # only a launch whose blocks could be done by half as many counts as uneven.
    total = sum(value for key, value in counts.items() if key.startswith("instructions."))
    equivalent = total / heaviest
    return blocks if equivalent > blocks / 2 else max(1, round(equivalent))


def throughput_batch(program_launches, part, resident):
    """Items of the throughput shape on a part: WAVES waves of resident working blocks
    for the program's launch with the most, within MEMORY_SHARE of the part's memory,
    in whole multiprocessor counts."""
    wanted, footprint = 0, 0.0
    for launch in program_launches:
        blocks_per_item = working_blocks(launch.counts, display_name(launch.kernel)) / launch.batch
        blocks = resident.get((display_name(launch.kernel), part.arch)) or 0
        wanted = max(wanted, math.ceil(WAVES * blocks * part.multiprocessors / blocks_per_item))
        # The larger of the sectors it reads and writes: an in-place launch writes what it reads.
        footprint = max(footprint, 32 * max(launch.counts.get("global_unique_sectors.read", 0),
                                            launch.counts.get("global_unique_sectors.written", 0)) / launch.batch)
    fits = int(MEMORY_SHARE * part.memory_bytes / footprint) if footprint else wanted
    batch = min(wanted, fits)
    return max(part.multiprocessors, batch // part.multiprocessors * part.multiprocessors)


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


def chain_cycles(c, part, prefix):
    """Cycles of a chain of dependent instructions counted under `prefix` by class."""
    return sum(c[prefix + cls] * cycles for cls, cycles in part.latency.items() if prefix + cls in c)


def estimate(launch, part, resident_blocks, name):
    c = collections.defaultdict(float, launch.counts)
    clock = part.clock_mhz * 1e6
    blocks = c["blocks"]
    warps_per_block = math.ceil(launch.threads / 32)
    busiest = math.ceil(blocks / part.multiprocessors)
    busiest_working = math.ceil(working_blocks(c, name) / part.multiprocessors)
    queue_fed = schedule_dependent(name)
    i = lambda cls: c["instructions." + cls] - c["polls.instructions." + cls]
    classes = [key.removeprefix("instructions.") for key in c if key.startswith("instructions.")]
    instructions = sum(i(cls) for cls in classes)
    share = busiest / blocks
    if instructions and not queue_fed:
        share = max(share, c["max_block_instructions"] / instructions)
    if queue_fed and c["max_block_barriers"] and not any(re.search(pattern, name) for pattern in QUEUE_DRAWN):
        heaviest_blocks = c["barriers"] / c["max_block_barriers"]
        share = min(resident_blocks, math.ceil(heaviest_blocks / part.multiprocessors - 1e-9)) / heaviest_blocks
    warps_per_sm = min(busiest_working, resident_blocks) * warps_per_block
    mean_latency = sum(i(cls) * part.latency[cls] for cls in classes) / instructions if instructions else 1
    if queue_fed:
        mean_latency = 1  # a multistage mainloop keeps independent mma, ldmatrix and cp.async in flight per warp
    issue_rate = min(ISSUE_PER_CLOCK, warps_per_sm / mean_latency)
    sectors = sum(c[f"global.{d}.sectors"] for d in ("load", "store", "atomic", "async_copy")) - \
        c["polls.global_load_requests"]
    useful = sum(c[f"global.{d}.bytes"] for d in ("load", "store", "atomic", "async_copy"))
    wavefronts = sum(c[f"shared.{d}.wavefronts"] for d in ("load", "store", "atomic", "async_copy"))
    ideal = sum(c[f"shared.{d}.ideal_wavefronts"] for d in ("load", "store", "atomic", "async_copy"))
    shared_requests = sum(c[f"shared.{d}.requests"] for d in ("load", "store", "atomic", "async_copy"))
    dram_rate = part.dram_gb_per_s * 1e9 * part.dram_achievable
    to_dram = dram_bytes(c)

    per_sm = lambda count, rate: count * share / rate / clock
    tensor_cycles = (i("tensor") * F16_MMA_MULTIPLY_ADDS / part.tensor_f16 +
                     (i("tensor_int8") * INT8_MMA_MULTIPLY_ADDS / part.tensor_int8 if part.tensor_int8 else 0))
    bounds = {
        "issue" if issue_rate == ISSUE_PER_CLOCK else "dependent latency":
            per_sm(instructions, issue_rate),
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
        "L2": 32 * sectors / (part.l2_bytes_per_clock * part.l2_achievable * clock),
        "DRAM": to_dram / dram_rate,
    }
    peak = lambda count, rate: count / (rate * part.multiprocessors * clock)
    arithmetic = max(peak(32 * i("fp32"), part.fp32), peak(32 * i("fp16"), part.fp16),
                     peak(32 * i("fp64"), part.fp64), peak(32 * i("special"), SPECIAL),
                     tensor_cycles / (part.multiprocessors * clock))
    lower = max(to_dram / dram_rate, arithmetic)

    kind = recurrence_of(name)
    steps = launch.steps if kind is not None else 0
    if steps:
        barriers_per_step = c["max_block_barriers"] / steps
        step_chain = part.latency["shared_load"] + (part.latency["barrier"] if barriers_per_step > 0 else 0)
        if kind == "grid":
            step_chain = 2 * part.latency["l2"]
        lower = max(lower, steps * step_chain / clock)
    if queue_fed:
        # Which block ran which tiles is simt's schedule, so there is no critical block
        # to take; every block waits at each step for the step before, and the two L2
        # round trips of that synchronisation come on top of the work.
        limit = max(bounds, key=bounds.get)
        return Estimate(bounds[limit] + steps * 2 * part.latency["l2"] / clock, lower, limit + " + step synchronisation",
                        useful / (32 * sectors) if sectors else None,
                        (wavefronts - ideal) / shared_requests if shared_requests else None)
    # The critical path: the longest block's chain, one chain after another per wave
    # of resident blocks.
    chain = (chain_cycles(c, part, "critical_path.instructions.") +
             c["critical_path.dram_round_trips"] * part.latency["dram"] +
             c["critical_path.l2_round_trips"] * part.latency["l2"])
    bounds["critical path"] = math.ceil(busiest_working / resident_blocks) * chain / clock
    limit = max(bounds, key=bounds.get)
    coalescing = useful / (32 * sectors) if sectors else None
    conflicts = (wavefronts - ideal) / shared_requests if shared_requests else None
    return Estimate(bounds[limit], lower, limit, coalescing, conflicts)


def time_text(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} µs"


@dataclasses.dataclass
class Row:
    arch: str
    program: str
    index: int
    name: str
    shape: str           # "latency", "throughput" or "both"
    workload: str
    launch: Launch       # at the shape's batch
    estimate: object     # None where the kernel does not fit the part
    throughput: str      # in the user's unit


def throughput_text(launch, workload, seconds):
    if workload.steps:
        return f"{launch.batch * workload.steps / seconds:.3g} {workload.unit}"
    useful = sum(launch.counts.get(f"global.{d}.bytes", 0) for d in ("load", "store", "atomic", "async_copy"))
    return f"{useful / seconds / 1e9:.0f} {workload.unit}"


def rows(records, resident):
    """Every launch on every part at both shapes; `resident` maps (report name, arch)
    to resident blocks per multiprocessor, from the report's occupancy table."""
    all_launches = launches(records)
    out = []
    for arch in PART_ORDER:
        part = PARTS[arch]
        for program in WORKLOADS:
            workload = WORKLOADS[program]
            mine = [launch for launch in all_launches if launch.arch == arch and launch.program == program]
            latency = [launch for launch in mine if launch.shape == "latency"]
            fixed = [launch for launch in latency if grid_of_the_part(display_name(launch.kernel))]
            latency = [launch for launch in latency if not grid_of_the_part(display_name(launch.kernel))]
            shapes = [("latency" if workload.scaled else "both", latency)]
            if workload.scaled:
                basis = [launch for launch in mine if launch.shape == "throughput"] or latency
                if basis:
                    batch = throughput_batch(basis, part, resident)
                    shapes.append(("throughput", [scaled(launch, batch) for launch in basis]))
            shapes.append(("both", fixed))
            for shape, shape_launches in shapes:
                for launch in shape_launches:
                    name = display_name(launch.kernel)
                    text = workload.describe.format(batch=launch.batch)
                    note = LAUNCH_NOTES.get((program, launch.index))
                    if note:
                        text += f", {note}"
                    blocks = resident.get((name, part.arch))
                    e = estimate(launch, part, blocks, name) if blocks else None
                    out.append(Row(arch, program, launch.index, name, shape, text, launch, e,
                                   throughput_text(launch, workload, e.modelled) if e else ""))
    return out


def decoder_chain(part_rows):
    """(shape, batch, seconds) of the whole decoder chain per shape: its stages' times added."""
    chains = []
    for shape in ("latency", "throughput"):
        stages = [row for row in part_rows if row.program == "bench_decoder" and row.shape == shape and row.estimate]
        if stages:
            chains.append((shape, stages[0].launch.batch, sum(row.estimate.modelled for row in stages)))
    return chains


def section(records, resident):
    """The markdown of the section."""
    all_rows = rows(records, resident)
    out = [HEADING, "",
           "Generated by `tools/gpu_model.py` from the counters simt takes of the kernels' PTX "
           "(`SIMT_PROFILE`), gathered by `bench/profile_shapes.py` into `bench/profile_records.jsonl`; "
           "the model, its shapes and its figures, each with its source, are described in "
           "`tools/gpu_model.py`. Modelled time: the largest throughput bound of the busiest "
           "multiprocessor (issue derated where the resident warps cannot hide the instructions' "
           "dependent latency; L2 and DRAM at their achievable bandwidth, DRAM bytes without the reads "
           "the write-back L2 serves), or the critical path of its waves of blocks (each barrier "
           "interval's longest warp and the memory round trips on its dependency chain), whichever is "
           "larger; for the tensor-core LSTMs the largest bound plus their step synchronisation. The "
           "polls of waits are not counted as work. Lower bound: DRAM bytes over achievable DRAM bandwidth, arithmetic "
           "over peak, or the recurrence's latency chain, whichever is largest. Shapes: *latency* is the "
           "benchmark's batch; *throughput* the batch a runtime runs on the part (four waves of resident "
           "working blocks of the program's launch with the most, within half the part's memory), scaled "
           "from identical blocks; *both* where the benchmark already fills the part. Throughput: timesteps "
           "(chunk or sequence steps) per second, or bytes the kernel reads and writes per second. "
           "Coalescing: bytes the lanes ask for over the bytes of the 32-byte sectors touched. "
           "Conflicts: extra bank wavefronts per shared-memory request.", ""]
    programs = sorted({launch.program for launch in launches(records) if launch.extrapolated})
    if programs:
        out += ["Extrapolated linearly to 1000 steps from runs over fewer steps: " +
                ", ".join(f"`{p}` ({', '.join(str(s) for s in sorted({r['steps'] for r in records if r['program'] == p}))} steps)"
                          for p in programs) + ".", ""]
    for arch in PART_ORDER:
        part = PARTS[arch]
        part_rows = [row for row in all_rows if row.arch == arch]
        out += [f"### {part.name} ({arch})", "",
                "| kernel | shape | workload | modelled | lower bound | ratio | limited by | throughput | "
                "coalescing | conflicts |", "|---|---|---|---|---|---|---|---|---|---|"]
        for row in part_rows:
            kernel = row.name.replace("|", "\\|")
            e = row.estimate
            if e is None:
                out.append(f"| `{kernel}` | {row.shape} | {row.workload} | does not fit | | | | | | |")
                continue
            coalescing = f"{100 * e.coalescing:.0f}%" if e.coalescing is not None else "–"
            conflicts = f"{e.conflicts:.2f}" if e.conflicts is not None else "–"
            out.append(f"| `{kernel}` | {row.shape} | {row.workload} | {time_text(e.modelled)} | "
                       f"{time_text(e.lower_bound)} | {e.modelled / e.lower_bound:.2f} | {e.limit} | "
                       f"{row.throughput} | {coalescing} | {conflicts} |")
        for kernel, program, archs, why in NOT_RUN:
            if arch in archs:
                workload = WORKLOADS[program].describe.format(batch=WORKLOADS[program].batch)
                out.append(f"| `{kernel}` | both | {workload} | {why} | | | | | | |")
        for shape, batch, seconds in decoder_chain(part_rows):
            out.append(f"| decoder chain | {shape} | {batch} chunks × 1000 timesteps | {time_text(seconds)} | | | | "
                       f"{batch * 1000 / seconds:.3g} timesteps/s | | |")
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

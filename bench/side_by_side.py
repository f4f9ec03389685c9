#!/usr/bin/env python3
"""The cpu backend beside PyTorch on the CPU, on the same work, in one run.

Each workload of bench_side_by_side (see its header) runs pinned to the given
cores with one and with two simt workers per core, and, when PyTorch can be
imported, the same work runs through PyTorch in fp32 pinned to the same cores
with one thread per core:

  lstm_f16, lstm_i8   torch.nn.LSTM(1, 96) over 1000 steps × 64 sequences; the
                      kernels receive their input contribution precomputed, so
                      the input size of 1 leaves PyTorch the same recurrent work
  crf_log, crf_max    the forward recursion of the sparse CRF (gather of the 5
                      predecessors, add, logsumexp or max), every step stored
  convert             127 · clamp(x, −1, 1) rounded to int8, x a 64 MiB half tensor
  transpose           the 4096 × 8192 half matrix made contiguous transposed
  memcpy              a copy of the 64 MiB

Ratios are simt's time over PyTorch's (× torch) and, for the tensor utilities,
over the copy's time with the same workers (× memcpy).

Usage: side_by_side.py BUILD_DIR [--cores 0,1] [--repetitions 3] [--workloads ...]
                       [--python /usr/bin/python3]
"""
import argparse
import os
import subprocess
import sys
import time

WORKLOADS = ["lstm_f16", "lstm_i8", "crf_log", "crf_max", "convert", "transpose", "memcpy"]


def torch_workload(name):
    """Builds the PyTorch form of a workload; returns a callable running it once."""
    import torch

    if name.startswith("lstm"):
        layer = torch.nn.LSTM(input_size=1, hidden_size=96)
        x = torch.rand(1000, 64, 1)
        return lambda: layer(x)
    if name.startswith("crf"):
        steps, sequences, states, nz = 1000, 64, 1024, 5
        s = torch.arange(states)
        idx = torch.stack([s] + [(s >> 2) + k * (states // 4) for k in range(4)], dim=1)
        scores = torch.rand(steps, sequences, states, nz) * 4 - 2
        start = torch.rand(sequences, states) * 4 - 2
        alpha = torch.empty(steps + 1, sequences, states)
        reduce = (lambda m: torch.logsumexp(m, -1)) if name == "crf_log" else (lambda m: m.amax(-1))

        def forward():
            alpha[0] = start
            for t in range(steps):
                alpha[t + 1] = reduce(alpha[t][:, idx] + scores[t])

        return forward
    halves = (torch.rand(32768, 1024) * 3 - 1.5).half()
    if name == "convert":
        return lambda: torch.round(halves.float().clamp(-1, 1) * 127).to(torch.int8)
    if name == "transpose":
        return lambda: halves.view(4096, 8192).t().contiguous()
    other = torch.empty_like(halves)
    return lambda: other.copy_(halves)


def run_torch_child(name, threads, repetitions):
    import torch

    torch.set_num_threads(threads)
    body = torch_workload(name)
    best = float("inf")
    with torch.no_grad():
        for _ in range(repetitions):
            start = time.perf_counter()
            body()
            best = min(best, time.perf_counter() - start)
    print(f"{name} {best:.6f}")


def seconds_of(command, environment=None):
    """The figure a run prints, or None (reported) when the run fails."""
    result = subprocess.run(command, capture_output=True, text=True, env=environment)
    if result.returncode != 0:
        print(f"  failed ({result.returncode}): {' '.join(command)}: {result.stderr.strip()}", file=sys.stderr)
        return None
    return float(result.stdout.split()[-1])


def milliseconds(seconds):
    return "failed" if seconds is None else f"{1e3 * seconds:.1f} ms"


def ratio(numerator, denominator):
    return "" if numerator is None or not denominator else f"{numerator / denominator:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("--cores", default="0,1", help="cores to pin to, as taskset -c takes them")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--workloads", nargs="+", default=WORKLOADS, choices=WORKLOADS)
    parser.add_argument("--python", default="/usr/bin/python3", help="an interpreter that can import torch")
    parser.add_argument("--torch-child", metavar="WORKLOAD", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.torch_child:
        run_torch_child(args.torch_child, args.threads, args.repetitions)
        return
    if args.build_dir is None:
        parser.error("the build directory is required")

    program = os.path.join(args.build_dir, "bench", "bench_side_by_side")
    cores = len(os.sched_getaffinity(0) & parse_cpus(args.cores))
    pin = ["taskset", "-c", args.cores]
    try:
        has_torch = subprocess.run([args.python, "-c", "import torch"], capture_output=True).returncode == 0
    except OSError:
        has_torch = False
    print(f"cores {args.cores} ({cores}), best of {args.repetitions}; torch: "
          f"{'yes' if has_torch else 'not found, its columns are left out'}", flush=True)

    def simt(workload, workers):
        environment = dict(os.environ, SIMT_WORKERS=str(workers))
        return seconds_of(pin + [program, workload, str(args.repetitions)], environment)

    def torch_seconds(workload):
        return seconds_of(pin + [args.python, os.path.abspath(__file__), "--torch-child", workload,
                                 "--threads", str(cores), "--repetitions", str(args.repetitions)])

    results = {}
    for workload in args.workloads:
        results[workload] = {"simt": [simt(workload, cores), simt(workload, 2 * cores)],
                             "torch": torch_seconds(workload) if has_torch else None}
        print(f"  {workload}: {results[workload]}", file=sys.stderr, flush=True)

    header = f"| workload | {cores} workers | {2 * cores} workers |"
    rule = "|---|---:|---:|"
    if has_torch:
        header += " torch | × torch | × torch |"
        rule += "---:|---:|---:|"
    header += " × memcpy | × memcpy |"
    rule += "---:|---:|"
    print(header)
    print(rule)
    copy = results.get("memcpy", {}).get("simt")
    for workload, result in results.items():
        row = f"| {workload} | " + " | ".join(milliseconds(s) for s in result["simt"]) + " |"
        if has_torch:
            row += f" {milliseconds(result['torch'])} | " + " | ".join(
                ratio(s, result["torch"]) for s in result["simt"]) + " |"
        if copy and workload in ("convert", "transpose", "memcpy"):
            row += " " + " | ".join(ratio(s, c) for s, c in zip(result["simt"], copy)) + " |"
        else:
            row += " | |"
        print(row)

def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


if __name__ == "__main__":
    main()

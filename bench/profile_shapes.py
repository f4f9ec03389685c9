#!/usr/bin/env python3
"""Profile records of the realistic shapes, for the modelled times of docs/gpu_report.md.

Runs the benchmark programs of a cpu build with -DTESK_PTX=ON once per emulated device,
every launch from its PTX with simt's counters on (SIMT_EXECUTE=ptx, SIMT_PROFILE), and
writes the records, each tagged with its program and step count, to
bench/profile_records.jsonl; then rewrites the report's "Modelled time" section
(tools/gpu_model.py). Programs that walk a recurrence over 1000 steps run at two
shorter step counts, from which the model extrapolates linearly; the decoder and the
tensor utilities run at their full shapes.

Usage: bench/profile_shapes.py build/ptx [--only PROGRAM ...]   (about 35 minutes on 8 workers)"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
RECORDS = ROOT / "bench" / "profile_records.jsonl"
DEVICES = range(5)  # simt's emulated devices: 8.0, 8.6, 8.7, 7.0, 7.2

# name of the workload, program, its options, step counts run (None: the program's
# own shape), the step count modelled, the devices it runs on.
PROGRAMS = [
    ("bench_decoder", "bench_decoder", [], [None], 1000, DEVICES),
    ("bench_lstm", "bench_lstm", [], [100, 200], 1000, DEVICES),
    ("bench_training", "bench_training", [], [100, 200], 1000, DEVICES),
    ("bench_util", "bench_util", [], [None], None, DEVICES),
    # Compute capability 8.x only (the launchers refuse 7.x); the 768 layer's 147472
    # bytes of shared memory per block do not fit an 8.6 part.
    ("bench_cutlass_lstm", "bench_cutlass_lstm", ["--batch", "512", "--layer-size", "768", "--filter", "half"],
     [8, 16], 1000, [0, 2]),
    ("bench_cutlass_lstm_384", "bench_cutlass_lstm", ["--batch", "512", "--filter", "384"], [8, 16], 1000, [0, 1, 2]),
]


def run(build, program, options, steps, device):
    with tempfile.TemporaryDirectory() as directory:
        profile = pathlib.Path(directory) / "records.jsonl"
        command = [str(build / "bench" / program), *options, "--repetitions", "1", "--device", str(device)]
        if steps is not None:
            command += ["--steps", str(steps)]
        environment = dict(os.environ, SIMT_EXECUTE="ptx", SIMT_PROFILE=str(profile))
        result = subprocess.run(command, env=environment, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
        lines = profile.read_text().splitlines() if profile.exists() else []
        return [json.loads(line) for line in lines]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path, help="a cpu build tree configured with -DTESK_PTX=ON")
    parser.add_argument("--only", nargs="*", help="retake these workloads' records, keep the others")
    args = parser.parse_args()
    if not args.only and RECORDS.exists():
        RECORDS.unlink()
    for name, program, options, step_counts, modelled_steps, devices in PROGRAMS:
        if args.only and name not in args.only:
            continue
        lines = []
        for device in devices:
            for steps in step_counts:
                records = run(args.build, program, options, steps, device)
                print(f"{name} on device {device}, steps {steps}: {len(records)} launches", flush=True)
                for index, record in enumerate(records):
                    tagged = {"program": name, "steps": steps, "modelled_steps": modelled_steps,
                              "launch": index, **record}
                    lines.append(json.dumps(tagged))
        # Each workload's records as soon as they are taken, in place of its earlier ones.
        others = [line for line in (RECORDS.read_text().splitlines() if RECORDS.exists() else [])
                  if json.loads(line)["program"] != name]
        RECORDS.write_text("\n".join(others + lines) + "\n")
    subprocess.run([sys.executable, str(ROOT / "tools" / "gpu_model.py"), "--write"], check=True)


if __name__ == "__main__":
    main()

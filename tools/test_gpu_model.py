"""Tests of the GPU model: extrapolation of the profile records, the bounds of small
launches worked by hand on the A100, and the occupancy read from the report's table.
Run by tools/check_gpu_build.sh."""

import unittest

import gpu_model

A100 = gpu_model.PARTS["8.0"]
CLOCK = A100.clock_mhz * 1e6


def record(steps, instructions, blocks=108, threads=256, **extra):
    counts = {"instructions": instructions, "global_unique_sectors": {"read": 0, "written": 0},
              "max_block_barriers": 0, **extra}
    return {"program": "bench", "steps": steps, "modelled_steps": 1000, "launch": 0, "kernel": "void k(int)",
            "compute_capability": "8.0", "grid": [blocks, 1, 1], "block": [threads, 1, 1], "blocks": blocks,
            **counts}


class Extrapolation(unittest.TestCase):
    def test_linear_in_steps_to_the_modelled_count(self):
        runs = [record(10, {"fp32": 1100}, max_block_barriers=25), record(20, {"fp32": 2100}, max_block_barriers=45)]
        (launch,) = gpu_model.launches(runs)
        self.assertTrue(launch.extrapolated)
        self.assertEqual(launch.steps, 1000)
        self.assertAlmostEqual(launch.counts["instructions.fp32"], 100 + 100 * 1000)
        self.assertAlmostEqual(launch.counts["max_block_barriers"], 5 + 2 * 1000)
        self.assertEqual(launch.counts["blocks"], 108)

    def test_a_single_run_is_taken_as_it_is(self):
        (launch,) = gpu_model.launches([dict(record(None, {"fp32": 7}), modelled_steps=None)])
        self.assertFalse(launch.extrapolated)
        self.assertEqual((launch.steps, launch.counts["instructions.fp32"]), (0, 7))


class Bounds(unittest.TestCase):
    def estimate(self, runs, name="k", resident=8):
        (launch,) = gpu_model.launches(runs)
        return gpu_model.estimate(launch, A100, resident, name)

    def test_fp32_bound_of_one_wave(self):
        # 108 blocks, one per multiprocessor: each SM runs 6400 fp32 warp instructions
        # at 2 per clock.
        e = self.estimate([dict(record(None, {"fp32": 6400 * 108}), modelled_steps=None)])
        self.assertEqual(e.limit, "fp32")
        self.assertAlmostEqual(e.modelled, 3200 / CLOCK)
        self.assertAlmostEqual(e.lower_bound, 3200 / CLOCK)

    def test_second_wave_doubles_the_busiest_share(self):
        e = self.estimate([dict(record(None, {"fp32": 6400 * 109}, blocks=109), modelled_steps=None)])
        self.assertAlmostEqual(e.modelled, 2 * 3200 / CLOCK)
        self.assertAlmostEqual(e.modelled / e.lower_bound, 2 * 108 / 109)

    def test_the_heaviest_block_sets_the_share_of_uneven_blocks(self):
        # 64 blocks of which 16 do all the work: each of those SMs runs 1/16 of it.
        e = self.estimate([dict(record(None, {"fp32": 6400 * 16}, blocks=64), modelled_steps=None,
                                max_block_instructions=6400)])
        self.assertAlmostEqual(e.modelled, 3200 / CLOCK)

    def test_dram_bound_coalescing_and_conflicts(self):
        sectors = 1 << 20
        counts = {"global": {"load": {"requests": 1 << 16, "sectors": sectors, "bytes": 16 * sectors}},
                  "global_unique_sectors": {"read": sectors, "written": 0},
                  "shared": {"load": {"requests": 10, "wavefronts": 25, "ideal_wavefronts": 10}}}
        e = self.estimate([dict(record(None, {"global_load": 1 << 16}), modelled_steps=None, **counts)])
        self.assertEqual(e.limit, "DRAM")
        self.assertAlmostEqual(e.modelled, 32 * sectors / (A100.dram_gb_per_s * 1e9))
        self.assertEqual((e.coalescing, e.conflicts), (0.5, 1.5))

    def test_step_latency_of_a_recurrence(self):
        # One block of one warp: 1000 steps of 2 barriers and no global loads.
        runs = [record(10, {"barrier": 20}, blocks=1, threads=32, max_block_barriers=20),
                record(20, {"barrier": 40}, blocks=1, threads=32, max_block_barriers=40)]
        e = self.estimate(runs, name="logz_fwd_max")
        step = 2 * (A100.barrier_cycles + A100.shared_cycles)
        issue = 2000 / 1  # one warp issues one instruction per clock
        self.assertEqual(e.limit, "step latency")
        self.assertAlmostEqual(e.modelled, (issue + 1000 * step) / CLOCK)
        self.assertAlmostEqual(e.lower_bound, 1000 * (A100.barrier_cycles + A100.shared_cycles) / CLOCK)


class Report(unittest.TestCase):
    def test_resident_blocks_from_the_occupancy_table(self):
        table = ("| `convert<__half, signed char>` | 80 | 16 | 0 / 0 | 0 | 0 | 0 | 128 threads | 16 (100%) | warps | ok |\n"
                 "| `LstmKernel<1024, false, Mma> half` | 70 | 56 | 0 / 0 | 0 | 0 | 147472 | 128 threads | 0 (0%) | shared | x |\n")
        self.assertEqual(gpu_model.resident_from_report(table),
                         {("convert<__half, signed char>", "80"): 16, ("LstmKernel<1024, false, Mma> half", "70"): 0})

    def test_section_replaced_not_appended(self):
        report = "# GPU build report\n\ntable\n\n## Modelled time\n\nold\n"
        self.assertEqual(gpu_model.replace_section(report, "## Modelled time\n\nnew\n"),
                         "# GPU build report\n\ntable\n\n## Modelled time\n\nnew\n")


if __name__ == "__main__":
    unittest.main()

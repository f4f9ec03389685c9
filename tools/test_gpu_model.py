"""Tests of the GPU model: extrapolation and scaling of the profile records, each
term of the model on small launches counted by hand for the A100, the throughput
batch, and the occupancy read from the report's table. Run by
tools/check_gpu_build.sh."""

import math
import unittest

import gpu_model

A100 = gpu_model.PARTS["8.0"]
CLOCK = A100.clock_mhz * 1e6
LATENCY = A100.latency


def record(steps, instructions, blocks=108, threads=1024, **extra):
    counts = {"instructions": instructions, "global_unique_sectors": {"read": 0, "written": 0},
              "max_block_barriers": 0, **extra}
    return {"program": "bench_lstm", "steps": steps, "modelled_steps": 1000, "launch": 0, "kernel": "void k(int)",
            "compute_capability": "8.0", "grid": [blocks, 1, 1], "block": [threads, 1, 1], "blocks": blocks,
            **counts}


def single(instructions, **extra):
    return dict(record(None, instructions, **extra), modelled_steps=None)


class Records(unittest.TestCase):
    def test_linear_in_steps_to_the_modelled_count(self):
        runs = [record(10, {"fp32": 1100}, max_block_barriers=25), record(20, {"fp32": 2100}, max_block_barriers=45)]
        (launch,) = gpu_model.launches(runs)
        self.assertTrue(launch.extrapolated)
        self.assertEqual(launch.steps, 1000)
        self.assertAlmostEqual(launch.counts["instructions.fp32"], 100 + 100 * 1000)
        self.assertAlmostEqual(launch.counts["max_block_barriers"], 5 + 2 * 1000)
        self.assertEqual(launch.counts["blocks"], 108)

    def test_a_single_run_is_taken_as_it_is(self):
        (launch,) = gpu_model.launches([single({"fp32": 7})])
        self.assertFalse(launch.extrapolated)
        self.assertEqual((launch.steps, launch.counts["instructions.fp32"], launch.batch), (0, 7, 64))

    def test_scaling_in_the_batch_keeps_per_block_figures(self):
        (launch,) = gpu_model.launches([single({"fp32": 10}, blocks=64, max_block_instructions=3,
                                               critical_path={"instructions": {"fp32": 2}, "dram_round_trips": 1},
                                               global_unique_sectors={"read": 8, "written": 4})])
        big = gpu_model.scaled(launch, 256)
        self.assertEqual(big.batch, 256)
        self.assertEqual([big.counts[key] for key in ("instructions.fp32", "blocks", "global_unique_sectors.read")],
                         [40, 256, 32])
        self.assertEqual([big.counts[key] for key in ("max_block_instructions", "critical_path.instructions.fp32",
                                                      "critical_path.dram_round_trips")], [3, 2, 1])


class Terms(unittest.TestCase):
    def estimate(self, runs, name="k", resident=2):
        (launch,) = gpu_model.launches(runs)
        return gpu_model.estimate(launch, A100, resident, name)

    def test_fp32_bound_of_one_wave(self):
        # 108 blocks of 32 warps, one per multiprocessor: 6400 fp32 warp instructions
        # at 2 per clock; 32 warps hide the 4-cycle latency.
        e = self.estimate([single({"fp32": 6400 * 108})])
        self.assertEqual(e.limit, "fp32")
        self.assertAlmostEqual(e.modelled, 3200 / CLOCK)
        self.assertAlmostEqual(e.lower_bound, 3200 / CLOCK)

    def test_second_wave_doubles_the_busiest_share(self):
        e = self.estimate([single({"fp32": 6400 * 109}, blocks=109)])
        self.assertAlmostEqual(e.modelled, 2 * 3200 / CLOCK)
        self.assertAlmostEqual(e.modelled / e.lower_bound, 2 * 108 / 109)

    def test_the_heaviest_block_sets_the_share_of_uneven_blocks(self):
        # 64 blocks of which 16 do all the work: each of those SMs runs 1/16 of it.
        e = self.estimate([single({"fp32": 6400 * 16}, blocks=64, max_block_instructions=6400)])
        self.assertAlmostEqual(e.modelled, 3200 / CLOCK)

    def test_few_warps_cannot_hide_dependent_latency(self):
        # One warp per multiprocessor, 1000 fp32 and 1000 special-function
        # instructions: one issue per mean latency (4 + 18) / 2.
        e = self.estimate([single({"fp32": 1000 * 108, "special": 1000 * 108}, threads=32)])
        self.assertEqual(e.limit, "dependent latency")
        self.assertAlmostEqual(e.modelled, 2000 * (LATENCY["fp32"] + LATENCY["special"]) / 2 / CLOCK)

    def test_polls_are_not_work(self):
        # Of 10000 integer instructions per block, 9000 poll.
        work = self.estimate([single({"integer": 10000 * 108}, polls={"instructions": {"integer": 9000 * 108}})])
        self.assertEqual(work.limit, "integer")
        self.assertAlmostEqual(work.modelled, 1000 * 32 / 64 / CLOCK)

    def test_dram_bound_coalescing_and_conflicts(self):
        sectors = 1 << 20
        counts = {"global": {"load": {"requests": 1 << 16, "sectors": sectors, "bytes": 16 * sectors}},
                  "global_unique_sectors": {"read": sectors, "written": 0},
                  "shared": {"load": {"requests": 10, "wavefronts": 25, "ideal_wavefronts": 10}}}
        e = self.estimate([single({"global_load": 1 << 16}, **counts)])
        self.assertEqual(e.limit, "DRAM")
        self.assertAlmostEqual(e.modelled, 32 * sectors / (A100.dram_gb_per_s * 1e9 * A100.dram_achievable))
        self.assertEqual(e.modelled, e.lower_bound)
        self.assertEqual((e.coalescing, e.conflicts), (0.5, 1.5))

    def test_dram_bytes_without_reads_after_writes(self):
        # (read, read after write, written) sectors → bytes to and from DRAM.
        cases = [((1000, 0, 0), 32 * 1000),
                 ((1000, 400, 0), 32 * 600),
                 ((1000, 400, 300), 32 * (600 + 300))]
        for (read, read_after_write, written), expected in cases:
            counts = {"global_unique_sectors.read": read, "global_unique_sectors.read_after_write": read_after_write,
                      "global_unique_sectors.written": written}
            self.assertEqual(gpu_model.dram_bytes(counts), expected, (read, read_after_write, written))

    def test_blocks_that_return_at_once_take_no_place_in_a_wave(self):
        # 432 blocks of which 108 work, one resident per multiprocessor: one chain each.
        runs = [single({"fp32": 108 * 1000}, blocks=432, max_block_instructions=1000,
                       critical_path={"instructions": {"fp32": 1000}})]
        e = self.estimate(runs, resident=1)
        self.assertEqual(e.limit, "critical path")
        self.assertAlmostEqual(e.modelled, 1000 * LATENCY["fp32"] / CLOCK)

    def test_critical_path_of_a_serial_section_per_wave(self):
        # 216 blocks, one resident per multiprocessor: two chains each of 1000 steps
        # in which one warp runs 10 special-function instructions and a barrier, and
        # every step loads, 200 of them from DRAM.
        critical = {"instructions": {"special": 10 * 1000, "barrier": 1000},
                    "dram_round_trips": 200, "l2_round_trips": 800}
        runs = [single({"special": 216 * 1000, "barrier": 216 * 1000 * 32}, blocks=216, critical_path=critical,
                       max_block_barriers=1000)]
        e = self.estimate(runs, resident=1)
        chain = 10000 * LATENCY["special"] + 1000 * LATENCY["barrier"] + 200 * LATENCY["dram"] + 800 * LATENCY["l2"]
        self.assertEqual(e.limit, "critical path")
        self.assertAlmostEqual(e.modelled, 2 * chain / CLOCK)

    def test_grid_synchronised_steps_add_two_l2_round_trips_each(self):
        # One mma per block and step: 1000 at 2 clocks each on every multiprocessor;
        # simt's critical block, which ran three blocks' tiles, does not count.
        runs = [record(10, {"tensor": 1080}, critical_path={"instructions": {"tensor": 30}}),
                record(20, {"tensor": 2160}, critical_path={"instructions": {"tensor": 60}})]
        e = self.estimate(runs, name="LstmKernel<1024, true> half", resident=1)
        self.assertEqual(e.limit, "tensor + step synchronisation")
        self.assertAlmostEqual(e.modelled, (1000 * 2 + 1000 * 2 * LATENCY["l2"]) / CLOCK)
        self.assertAlmostEqual(e.lower_bound, 1000 * 2 * LATENCY["l2"] / CLOCK)

    def test_blocks_of_fixed_tiles_counted_by_their_barriers(self):
        # 768 int8 mma (2 clocks each at 2048 multiply-adds per clock) and 10 barriers
        # per tile and step, 2 blocks resident per multiprocessor. (blocks, working
        # blocks, their tiles per step, tiles on the busiest multiprocessor):
        # - 216 blocks, 192 working: two working blocks on most multiprocessors;
        # - 24 blocks on 108 multiprocessors: one each;
        # - 216 blocks of which 108 do twice the tiles of the rest: two of the heaviest
        #   on the busiest multiprocessor.
        cases = [(216, 192, [1] * 192, 2), (24, 24, [1] * 24, 1), (216, 216, [2] * 108 + [1] * 108, 4)]
        for blocks, working, tiles, busiest in cases:
            total = sum(tiles)
            runs = [record(steps, {"tensor_int8": 768 * total * steps}, blocks=blocks, threads=128,
                           barriers=10 * total * steps, max_block_barriers=10 * max(tiles) * steps)
                    for steps in (10, 20)]
            e = self.estimate(runs, name="LstmKernelBrf<384, true>", resident=2)
            self.assertEqual(e.limit, "tensor + step synchronisation", blocks)
            self.assertAlmostEqual(e.modelled * CLOCK, 1000 * (busiest * 768 * 2 + 2 * LATENCY["l2"]), delta=1e-3,
                                   msg=(blocks, working))

    def test_recurrence_lower_bound_is_its_barrier_chain(self):
        runs = [record(10, {"barrier": 20}, blocks=1, threads=32, max_block_barriers=20),
                record(20, {"barrier": 40}, blocks=1, threads=32, max_block_barriers=40)]
        e = self.estimate(runs, name="logz_fwd_max")
        self.assertAlmostEqual(e.lower_bound, 1000 * (LATENCY["barrier"] + LATENCY["shared_load"]) / CLOCK)


class ThroughputBatch(unittest.TestCase):
    def launch(self, blocks_per_item, bytes_per_item, name="kernel_run_lstm_fwd"):
        sectors = bytes_per_item * 64 // 32
        (launch,) = gpu_model.launches([single({"fp32": 1}, blocks=64 * blocks_per_item,
                                               global_unique_sectors={"read": sectors, "written": 0})])
        launch.kernel = name
        return launch

    def test_four_waves_of_resident_blocks(self):
        resident = {("kernel_run_lstm_fwd", "80"): 5}
        self.assertEqual(gpu_model.throughput_batch([self.launch(1, 1 << 20)], A100, resident), 4 * 5 * 108)
        # Two blocks per item need half the items; rounded down to whole SM counts.
        self.assertEqual(gpu_model.throughput_batch([self.launch(2, 1 << 20)], A100, resident),
                         1080 // 108 * 108)

    def test_blocks_that_return_at_once_need_more_items(self):
        # One block per chunk, a block in four doing the work of four chunks.
        (launch,) = gpu_model.launches([single({"fp32": 16 * 400}, blocks=64, max_block_instructions=400,
                                               global_unique_sectors={"read": 64, "written": 0})])
        launch.kernel = "kernel_run_lstm_fwd"
        resident = {("kernel_run_lstm_fwd", "80"): 5}
        self.assertEqual(gpu_model.working_blocks(launch.counts, "kernel_run_lstm_fwd"), 16)
        self.assertEqual(gpu_model.throughput_batch([launch], A100, resident), 4 * 4 * 5 * 108)

    def test_capped_by_the_memory_share(self):
        resident = {("kernel_run_lstm_fwd", "80"): 5}
        per_item = 100 << 20
        fits = int(gpu_model.MEMORY_SHARE * A100.memory_bytes / per_item)
        self.assertEqual(gpu_model.throughput_batch([self.launch(1, per_item)], A100, resident),
                         fits // 108 * 108)


class TensorCoreShapes(unittest.TestCase):
    FORMS = {0: "void lstm_tc::Kernel<(anonymous namespace)::LstmKernel<1024, false, false> >(Params)",
             1: "void lstm_tc::Kernel<(anonymous namespace)::LstmKernel<1024, true, false> >(Params)"}

    def runs(self, index, blocks):
        # 512 sequences, 1000 mma per 64 sequences and step; one sector read per
        # sequence and step.
        return [dict(record(steps, {"tensor": 8000 * steps}, blocks=blocks, threads=128,
                                global_unique_sectors={"read": 512 * steps, "written": 0}),
                     program="bench_cutlass_lstm", batch=512, launch=index, kernel=self.FORMS[index])
                for steps in (10, 20)]

    def test_batch_tile_form_scales_the_work_queue_form_fills_the_part(self):
        resident = {("LstmKernel<1024, false> half", "80"): 1, ("LstmKernel<1024, true> half", "80"): 1}
        rows = [row for row in gpu_model.rows(self.runs(0, 8) + self.runs(1, 108), resident) if row.arch == "8.0"]
        self.assertEqual([(row.name, row.shape, row.launch.batch) for row in rows],
                         [("LstmKernel<1024, false> half", "latency", 512),
                          ("LstmKernel<1024, false> half", "throughput", 4 * 108 * 64),
                          ("LstmKernel<1024, true> half", "both", 512)])
        sync = 1000 * 2 * LATENCY["l2"]
        # Latency: 8 blocks on 8 multiprocessors, each 1000 × 1000 mma of 2 clocks.
        # Throughput: 432 blocks, 4 on each multiprocessor: 4 × 2e6 clocks, which is
        # also the whole part's peak. Work queue: 8e6 mma over 108 multiprocessors.
        expected = [(2e6 + sync, 16e6 / 108), (8e6 + sync, 8e6), (16e6 / 108 + sync, 16e6 / 108)]
        for row, (modelled, lower) in zip(rows, expected):
            self.assertEqual(row.estimate.limit, "tensor + step synchronisation")
            self.assertAlmostEqual(row.estimate.modelled * CLOCK, modelled, delta=1e-6 * modelled)
            self.assertAlmostEqual(row.estimate.lower_bound * CLOCK, max(lower, sync), delta=1e-6 * lower)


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

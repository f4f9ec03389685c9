"""Tests of the GPU report's judgement: which figures break a kernel's bounds, what the
occupancy calculator answers for the library's launch shapes, and how kernel names are
read. Run by tools/check_gpu_build.sh; TESK_CUDA_TOOLKIT names the toolkit root."""

import math
import os
import pathlib
import tempfile
import unittest

import fatbin
import gpu_kernels
import gpu_model
import gpu_report

TOOLKIT = fatbin.Toolkit(os.environ.get("TESK_CUDA_TOOLKIT",
                                        pathlib.Path(__file__).resolve().parent.parent / ".deps" / "cuda-11.8"))


def row(kernel, arch, registers, spills=0, static_smem=0):
    return gpu_report.Row(kernel, arch, registers, spills, spills, 0, static_smem, gpu_kernels.launch_of(kernel))


class Judgement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.occupancy = gpu_report.Occupancy(TOOLKIT, cls.directory.name)

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def judged(self, *rows):
        gpu_report.judge(list(rows), self.occupancy)
        return rows

    def test_bounds(self):
        brf = "lstm_tc::Kernel<LstmKernelBrf<384, true>>"
        cases = [  # kernel, arch, registers, spill bytes, static smem, problem expected
            ("kernel_run_lstm_fwd", "80", 80, 0, 6948, None),
            ("kernel_run_lstm_fwd", "80", 88, 0, 6948, "1 resident blocks per multiprocessor, needs 2"),
            ("kernel_run_lstm_fwd", "70", 80, 8, 6948, "spills 8 bytes stored, 8 loaded"),
            ("kernel_run_lstm_fwd_quantized128", "86", 72, 0, 8740, "1 resident blocks per multiprocessor, needs 2"),
            (brf, "80", 255, 32, 0, None),
            (brf, "72", 255, 32, 0, None),
            ("compute_posts_step", "80", 40, 0, 40000, "shared memory above the default 48 KiB per block"),
            ("back_guide_step", "86", 72, 0, 0, "0 resident blocks per multiprocessor, needs 1"),
        ]
        for kernel, arch, registers, spills, static_smem, problem in cases:
            with self.subTest(kernel=kernel, arch=arch, registers=registers):
                (judged,) = self.judged(row(kernel, arch, registers, spills, static_smem))
                self.assertEqual(judged.problems, [problem] if problem else [])

    def test_tensor_core_lstm_holds_its_bounds_only_where_its_shared_memory_fits(self):
        kernel = "lstm_tc::Kernel<LstmKernel<1024, true, false>>"
        a100, rtx3090 = self.judged(row(kernel, "80", 182), row(kernel, "86", 182))
        self.assertEqual((a100.blocks, a100.problems), (1, []))
        self.assertEqual((rtx3090.blocks, rtx3090.problems), (0, []))
        self.assertIn("does not fit a GeForce RTX 3090", rtx3090.notes)

    def test_register_resident_lstm_needs_a_whole_group_resident(self):
        kernel = "lstm_tc::Kernel<LstmKernelBrf<384, false>>"
        # 12 blocks must be resident at once; a Jetson AGX Xavier has 8 multiprocessors.
        (judged,) = self.judged(row(kernel, "72", 255, static_smem=40000))
        self.assertEqual(judged.blocks, 1)
        self.assertEqual(judged.problems, ["8 blocks resident on a Jetson AGX Xavier, needs 12"])


class Names(unittest.TestCase):
    def test_readable_and_short_names(self):
        demangled = ("void cutlass::Kernel<<unnamed>::LstmKernelBrf<(int)384, (bool)1, "
                     "cutlass::gemm::threadblock::MmaMultistageBrf<cutlass::gemm::GemmShape<(int)32>>>>"
                     "(<unnamed>::LstmKernelBrf<(int)384, (bool)1>::Params)")
        name = gpu_kernels.readable(demangled)
        self.assertIn("LstmKernelBrf<384, true, cutlass::gemm", name)
        self.assertEqual(gpu_kernels.short_name(name),
                         "cutlass::Kernel<LstmKernelBrf<384, true, cutlass::gemm::threadblock::MmaMultistageBrf<…>>>")
        self.assertEqual(gpu_kernels.short_name("void convert<signed char, __half>(const signed char *, long)"),
                         "convert<signed char, __half>")

    def test_each_launch_entry_matches_its_kernels_only(self):
        cases = [
            ("kernel_run_lstm_fwd", 384, 2),
            ("kernel_run_lstm_reverse_quantized128", 512, 2),
            ("void bias_swish_f16_i8<4>(int, int, unsigned long, unsigned long)", 128, 1),
            ("void bias_swish_f16_i8_inplace(int, int, int, const void *)", 128, 1),
            ("lstm_tc::Kernel<LstmKernel<1024, false, true>>", 256, 1),
        ]
        for kernel, threads, min_blocks in cases:
            with self.subTest(kernel=kernel):
                launch = gpu_kernels.launch_of(kernel)
                self.assertEqual((launch.threads, launch.min_blocks), (threads, min_blocks))
        self.assertIsNone(gpu_kernels.launch_of("a_kernel_added_later"))

    def test_launch_figures_are_those_the_launchers_asked_for(self):
        # The profile records hold each launch as the library made it: block size and
        # dynamic shared memory, at the shapes the table's figures are stated for.
        for record in gpu_model.read_records():
            launch = gpu_kernels.launch_of(gpu_kernels.readable(record["kernel"]))
            with self.subTest(kernel=record["kernel"], program=record["program"]):
                self.assertIsNotNone(launch)
                self.assertEqual((math.prod(record["block"]), record["dynamic_shared"]),
                                 (launch.threads, launch.dynamic_smem))


if __name__ == "__main__":
    unittest.main()

"""Tests of the instruction rules on small machine-code fixtures: a missing 8.x
instruction, an 8.x-only instruction in 7.x code, and families not built yet."""

import unittest

import check_instructions

NAMES = {name: name for name in ("kernel_run_lstm_fwd", "beam_search_step", "window_ntcw_f16", "decode_step")}


def evaluate(code):
    return check_instructions.evaluate(check_instructions.RULES, code, NAMES)


class Rules(unittest.TestCase):
    def test_a_sound_build_passes(self):
        code = {"70": {"kernel_run_lstm_fwd": {"MUFU.EX2", "MUFU.RCP"}, "beam_search_step": {"SHFL.BFLY"}},
                "80": {"kernel_run_lstm_fwd": {"MUFU.TANH", "HFMA2"}, "beam_search_step": {"REDUX.SUM.S32"}}}
        lines, failures = evaluate(code)
        self.assertEqual(failures, 0, lines)
        self.assertIn("beam search counts has warp integer reduction on sm_80 (1 kernel images)", lines)
        self.assertIn("skipped, not built yet: quantized LSTMs (4-way byte dot product)", lines)

    def test_faults(self):
        cases = [  # machine code, the failure expected
            ({"80": {"kernel_run_lstm_fwd": {"MUFU.EX2"}}}, "FAIL kernel_run_lstm_fwd on sm_80 has no hardware tanh"),
            ({"86": {"decode_step": {"MUFU.TANH"}}}, "FAIL decode_step on sm_86 has hardware tanh (MUFU.TANH)"),
            ({"72": {"window_ntcw_f16": {"LDGSTS.E.BYPASS.128"}}},
             "FAIL window_ntcw_f16 on sm_72 has asynchronous copy (LDGSTS.E.BYPASS.128)"),
            ({"87": {"window_ntcw_f16": {"LDG.E.64"}}}, "FAIL window_ntcw_f16 on sm_87 has no asynchronous copy"),
            # HFMA2.MMA is a half multiply-add issued on the tensor pipe, not a tensor-core product.
            ({"70": {"decode_step": {"HFMA2.MMA", "HMMA.884.F16.F16"}}},
             "FAIL decode_step on sm_70 has tensor-core multiply-add (HMMA.884.F16.F16)"),
        ]
        for code, failure in cases:
            with self.subTest(failure=failure):
                lines, failures = evaluate(code)
                self.assertEqual(failures, 1, lines)
                self.assertIn(failure, lines)


if __name__ == "__main__":
    unittest.main()

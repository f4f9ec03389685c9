# The package's version is the library's, read from project(VERSION) of the
# top-level CMakeLists.txt (pip builds ./python in place, beside it).
import re
from pathlib import Path

from setuptools import setup

cmake_lists = (Path(__file__).resolve().parent.parent / "CMakeLists.txt").read_text()
setup(version=re.search(r"project\(tesk VERSION ([0-9.]+)", cmake_lists).group(1))

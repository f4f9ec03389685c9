"""Reads the device code embedded in a built libtesk.so with the toolkit's own tools:
per architecture and kernel, the resource usage of the machine code (cuobjdump), the
spill figures ptxas gives when it assembles the embedded PTX again, and the machine
instructions. Shared by tools/gpu_report.py and tools/check_instructions.py."""

import concurrent.futures
import os
import pathlib
import re
import subprocess
import tempfile


def _run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


class Toolkit:
    def __init__(self, root):
        self.root = pathlib.Path(root).resolve()
        self.bin = self.root / "bin"

    def tool(self, name):
        return str(self.bin / name)

    def version(self):
        text = _run([self.tool("nvcc"), "--version"])
        return re.search(r"release [0-9.]+, V([0-9.]+)", text).group(1)

    def demangle(self, names):
        """Readable names for mangled ones; extern "C" names come back unchanged."""
        names = list(names)
        text = _run([self.tool("cu++filt")], input="\n".join(names) + "\n")
        return dict(zip(names, text.splitlines()))


def _sections(text, header):
    """Splits cuobjdump output into (arch, body) at each header line of the given kind."""
    parts = re.split(r"^Fatbin (elf|ptx) code:\n=+\n", text, flags=re.M)
    for kind, body in zip(parts[1::2], parts[2::2]):
        if kind == header:
            yield re.search(r"^arch = sm_(\d+)", body, re.M).group(1), body


def resource_usage(toolkit, library):
    """{(arch, kernel): {REG, STACK, SHARED, LOCAL}} from the machine code."""
    text = _run([toolkit.tool("cuobjdump"), "--dump-resource-usage", str(library)])
    usage = {}
    for arch, body in _sections(text, "elf"):
        for name, fields in re.findall(r"^ Function (\S+):\n\s+(.*)$", body, re.M):
            values = dict(re.findall(r"(\w+(?:\[\d+\])?):(\d+)", fields))
            usage[(arch, name)] = {key: int(values[key]) for key in ("REG", "STACK", "SHARED", "LOCAL")}
    return usage


_PTXAS_ENTRY = re.compile(r"Compiling entry function '(\S+)' for 'sm_(\d+)'")
_PTXAS_SPILLS = re.compile(r"Function properties for (\S+)\n.*?(\d+) bytes spill stores, (\d+) bytes spill loads")
_PTXAS_REGISTERS = re.compile(r"Used (\d+) registers")


def _assemble(ptxas, ptx_file):
    arch = re.search(r"\.sm_(\d+)\.ptx$", ptx_file.name).group(1)
    log = subprocess.run([ptxas, "-v", f"-arch=sm_{arch}", str(ptx_file), "-o", os.devnull],
                         check=True, capture_output=True, text=True).stderr
    figures = {}
    entries = list(_PTXAS_ENTRY.finditer(log))
    for index, entry in enumerate(entries):
        end = entries[index + 1].start() if index + 1 < len(entries) else len(log)
        block = log[entry.start():end]
        spills = _PTXAS_SPILLS.search(block)
        registers = _PTXAS_REGISTERS.search(block)
        figures[(arch, entry.group(1))] = {"spill_stores": int(spills.group(2)), "spill_loads": int(spills.group(3)),
                                           "REG": int(registers.group(1))}
    return figures


def spills(toolkit, library, jobs):
    """{(arch, kernel): {spill_stores, spill_loads, REG}}: ptxas -v on every embedded PTX
    file for the architecture it was built for. The machine code in the library came from
    the same PTX through the same ptxas, so the figures are those of the build."""
    with tempfile.TemporaryDirectory() as directory:
        _run([toolkit.tool("cuobjdump"), "-xptx", "all", str(pathlib.Path(library).resolve())], cwd=directory)
        files = sorted(pathlib.Path(directory).glob("*.ptx"))
        figures = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for result in pool.map(lambda path: _assemble(toolkit.tool("ptxas"), path), files):
                figures.update(result)
        return figures


def _opcodes(cuobjdump, cubin):
    text = _run([cuobjdump, "-sass", str(cubin)])
    opcodes = {}
    current = None
    for line in text.splitlines():
        function = re.match(r"\s+Function : (\S+)", line)
        if function:
            current = opcodes.setdefault(function.group(1), set())
            continue
        instruction = re.match(r"\s+/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)", line)
        if instruction and current is not None:
            current.add(instruction.group(1))
    return opcodes


def machine_code(toolkit, library, jobs):
    """{arch: {kernel: set of opcodes with modifiers, e.g. MUFU.TANH}}. The disassembler
    costs most of a second per machine-code image, so the images run in parallel."""
    with tempfile.TemporaryDirectory() as directory:
        _run([toolkit.tool("cuobjdump"), "-xelf", "all", str(pathlib.Path(library).resolve())], cwd=directory)
        cubins = sorted(pathlib.Path(directory).glob("*.cubin"))
        code = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            results = pool.map(lambda path: _opcodes(toolkit.tool("cuobjdump"), path), cubins)
            for cubin, opcodes in zip(cubins, results):
                arch = re.search(r"\.sm_(\d+)\.cubin$", cubin.name).group(1)
                code.setdefault(arch, {}).update(opcodes)
        return code


def architectures(toolkit, library):
    """The machine-code and PTX architectures the library carries, each sorted."""
    text = _run([toolkit.tool("cuobjdump"), "--list-elf", "--list-ptx", str(library)])
    elf = sorted(set(re.findall(r"^ELF file\s+\d+: .*\.sm_(\d+)\.cubin$", text, re.M)))
    ptx = sorted(set(re.findall(r"^PTX file\s+\d+: .*\.sm_(\d+)\.ptx$", text, re.M)))
    return elf, ptx

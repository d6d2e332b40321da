"""The wheel carries the native library, its launch gate and the sample child, so it is tied to
one platform and machine, but to no Python version or ABI: the package loads the library with
ctypes and compiles nothing."""
import os
import re

from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    # The staged tree carries the library's header beside this file (see the build's staging).
    with open(os.path.join(HERE, "cmdp.h"), encoding="utf-8") as f:
        text = f.read()
    parts = [re.search(r"#define CMDP_VERSION_%s (\d+)" % p, text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        _, _, plat = super().get_tag()
        # CMDP_WHEEL_PLATFORM names the machine of binaries built for another (the Windows DLLs).
        return "py3", "none", os.environ.get("CMDP_WHEEL_PLATFORM") or plat


setup(version=version(), distclass=BinaryDistribution, cmdclass={"bdist_wheel": PlatformWheel})

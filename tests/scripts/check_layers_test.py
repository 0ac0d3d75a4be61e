#!/usr/bin/env python3
"""scripts/check-layers run on small source trees: each way of reaching a higher layer is caught, and the
allowed forms of the same includes and links pass.

  check_layers_test.py <scratch-folder>
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"
SCRATCH = None

# A tree of platform (in parts) below core below apps below platform's GUI library below cleanup (with its view)
# below screens.
BASE = {
    "platform/fs/TreeWalk.h": "#pragma once\n",
    "platform/system/Workers.h": '#pragma once\n#include "platform/fs/TreeWalk.h"\n',
    "platform/CMakeLists.txt": "tarnwick_add_library(platform SOURCES fs/TreeWalk.h system/Workers.h DEPS Qt6::Core)\n",
    "platform/gui/Launcher.h": '#pragma once\n#include "apps/AppBundle.h"\n',
    "platform/gui/CMakeLists.txt": "tarnwick_add_library(platform_gui SOURCES Launcher.h DEPS tarnwick_apps)\n",
    "apps/AppBundle.h": '#pragma once\n#include "platform/fs/TreeWalk.h"\n',
    "apps/CMakeLists.txt": "tarnwick_add_library(apps SOURCES AppBundle.h DEPS tarnwick_platform tarnwick_core)\n",
    "core/Flag.h": "#pragma once\n",
    "core/CMakeLists.txt": "tarnwick_add_library(core SOURCES Flag.h DEPS Qt6::Core)\n",
    "cleanup/CleanupStore.h": '#pragma once\n#include "core/Flag.h"\n',
    "cleanup/CMakeLists.txt": "tarnwick_add_library(cleanup SOURCES CleanupStore.h DEPS tarnwick_core)\n",
    "cleanup/ui/Guide.h": "#pragma once\n",
    "cleanup/ui/CMakeLists.txt": "tarnwick_add_library(cleanup_ui SOURCES Guide.h DEPS tarnwick_cleanup)\n",
    "screens/HomeView.h": "#pragma once\n",
    "screens/CMakeLists.txt": "tarnwick_add_library(screens SOURCES HomeView.h DEPS tarnwick_cleanup_ui)\n",
}

# (case, file, its text, the words its failure names or None when it passes)
CASES = [
    ("plain include upward", "core/Use.cpp", '#include "screens/HomeView.h"\n', "core includes screens/HomeView.h"),
    ("relative include upward", "core/Use.cpp", '#include "../screens/HomeView.h"\n',
     "core includes screens/HomeView.h"),
    ("relative include of the folder a view shows", "cleanup/ui/Use.cpp", '#include "../CleanupStore.h"\n', None),
    ("a library reaching its view beside it", "cleanup/Use.cpp", '#include "ui/Guide.h"\n',
     "cleanup includes cleanup/ui/Guide.h"),
    ("relative include out of the tree", "core/Use.cpp", '#include "../../tests/support/TempHome.h"\n',
     "reaches out of"),
    ("header of its own folder", "cleanup/Use.cpp", '#include "CleanupStore.h"\n', None),
    ("link upward", "core/CMakeLists.txt", "tarnwick_add_library(core SOURCES Flag.h DEPS tarnwick_cleanup)\n",
     "core links tarnwick_cleanup (upward)"),
    ("link upward in a generator expression", "core/CMakeLists.txt",
     "tarnwick_add_library(core SOURCES Flag.h)\n"
     "target_link_libraries(tarnwick_core PUBLIC $<BUILD_INTERFACE:tarnwick_cleanup>)\n",
     "core links tarnwick_cleanup (upward)"),
    ("link upward by a quoted name", "core/CMakeLists.txt",
     'tarnwick_add_library(core SOURCES Flag.h)\ntarget_link_libraries(tarnwick_core PRIVATE "tarnwick_cleanup")\n',
     "core links tarnwick_cleanup (upward)"),
    ("link downward in a generator expression", "screens/CMakeLists.txt",
     "tarnwick_add_library(screens SOURCES HomeView.h)\n"
     'target_link_libraries(tarnwick_screens PUBLIC "$<BUILD_INTERFACE:tarnwick_core>")\n', None),
    ("platform including apps", "platform/fs/Use.cpp", '#include "apps/AppBundle.h"\n',
     "platform/fs includes apps/AppBundle.h (upward)"),
    ("platform reaching apps by a relative include", "platform/fs/Use.cpp", '#include "../../apps/AppBundle.h"\n',
     "platform/fs includes apps/AppBundle.h (upward)"),
    ("platform linking apps", "platform/CMakeLists.txt",
     "tarnwick_add_library(platform SOURCES fs/TreeWalk.h DEPS tarnwick_apps)\n", "platform links tarnwick_apps (upward)"),
    ("apps including the GUI library above it", "apps/Use.cpp", '#include "platform/gui/Launcher.h"\n',
     "apps includes platform/gui/Launcher.h (upward)"),
    ("platform including its GUI library", "platform/system/Use.cpp", '#include "platform/gui/Launcher.h"\n',
     "platform/system includes platform/gui/Launcher.h (upward)"),
    ("one part of platform using another", "platform/fs/Use.cpp", '#include "../system/Workers.h"\n', None),
    ("the GUI library using platform", "platform/gui/Use.cpp", '#include "platform/system/Workers.h"\n', None),
    ("a sub-folder of platform that is no part of it", "platform/misc/Thing.h", "#pragma once\n",
     "platform/misc is not in the layer table"),
    ("the helper using platform's parts", "helper/Main.cpp", '#include "platform/system/Workers.h"\n', None),
    ("the helper using platform's GUI library", "helper/Main.cpp", '#include "platform/gui/Launcher.h"\n',
     "the helper links none of the application's libraries"),
    ("an include upward in a .hpp header", "core/Use.hpp", '#include "screens/HomeView.h"\n',
     "core includes screens/HomeView.h"),
    ("an include in a block comment", "core/Use.cpp", '/* once:\n#include "screens/HomeView.h"\n*/\n', None),
    ("an include after a line comment", "core/Use.cpp", '// #include "screens/HomeView.h"\n', None),
    ("an include after a comment that closes on its line", "core/Use.cpp",
     '/* note */ #include "screens/HomeView.h"\n', "core includes screens/HomeView.h"),
    ("a comment opener inside a string", "core/Use.cpp",
     'const char* s = "/*";\n#include "screens/HomeView.h"\n', "core includes screens/HomeView.h"),
    ("a link named through a variable", "core/CMakeLists.txt",
     "set(core_deps Qt6::Core tarnwick_cleanup)\ntarnwick_add_library(core SOURCES Flag.h DEPS ${core_deps})\n",
     "core links tarnwick_cleanup (upward)"),
    ("a link written in capitals", "core/CMakeLists.txt",
     "tarnwick_add_library(core SOURCES Flag.h)\nTARGET_LINK_LIBRARIES(tarnwick_core PRIVATE tarnwick_cleanup)\n",
     "core links tarnwick_cleanup (upward)"),
    ("a folder-wide link", "core/CMakeLists.txt",
     "link_libraries(tarnwick_cleanup)\ntarnwick_add_library(core SOURCES Flag.h)\n",
     "core links tarnwick_cleanup (upward)"),
    ("an include folder reaching a higher library", "core/CMakeLists.txt",
     "tarnwick_add_library(core SOURCES Flag.h)\n"
     "target_include_directories(tarnwick_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../screens)\n",
     "core includes screens/ through target_include_directories"),
    ("an include folder reaching a higher library's published headers", "core/CMakeLists.txt",
     "tarnwick_add_library(core SOURCES Flag.h)\ninclude_directories(${CMAKE_BINARY_DIR}/include/tarnwick_cleanup)\n",
     "core includes cleanup/ through include_directories (upward)"),
    ("an include folder of a lower library", "cleanup/CMakeLists.txt",
     "tarnwick_add_library(cleanup SOURCES CleanupStore.h)\n"
     "target_include_directories(tarnwick_cleanup PRIVATE ${CMAKE_SOURCE_DIR}/src/core)\n", None),
]


def run_on(files):
    with tempfile.TemporaryDirectory(dir=SCRATCH) as scratch:
        root = pathlib.Path(scratch) / "src"
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_tree_in_order_passes(self):
        result = run_on(BASE)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_variable_set_above_reaches_the_folder_below(self):
        result = run_on({**BASE,
                         "platform/CMakeLists.txt": "set(gui_deps tarnwick_cleanup)\n"
                         "tarnwick_add_library(platform SOURCES fs/TreeWalk.h)\n",
                         "platform/gui/CMakeLists.txt": "tarnwick_add_library(platform_gui SOURCES Launcher.h "
                         "DEPS ${gui_deps})\n"})
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("platform/gui links tarnwick_cleanup (upward)", result.stderr)

    def test_the_project_tree_with_each_kind_planted(self):
        # The real tree passes, and each kind of violation planted in a copy of it is reported.
        real = SCRIPT.parent.parent / "src"
        plants = [
            ("core/Planted.hpp", '#include "app/Startup.h"\n', "core includes app/Startup.h"),
            ("core/CMakeLists.txt", None, "core links tarnwick_screens"),
            ("scan/CMakeLists.txt", None, "scan includes app/ through target_include_directories"),
        ]
        with tempfile.TemporaryDirectory(dir=SCRATCH) as scratch:
            root = pathlib.Path(scratch) / "src"
            shutil.copytree(real, root)
            result = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            (root / "core" / "Planted.hpp").write_text(plants[0][1], encoding="utf-8")
            with open(root / "core" / "CMakeLists.txt", "a", encoding="utf-8") as f:
                f.write("set(planted tarnwick_screens)\nTARGET_LINK_LIBRARIES(tarnwick_core PRIVATE ${planted})\n")
            with open(root / "scan" / "CMakeLists.txt", "a", encoding="utf-8") as f:
                f.write("target_include_directories(tarnwick_scan PRIVATE ${CMAKE_SOURCE_DIR}/src/app)\n")
            (root / "core" / "Commented.cpp").write_text('/*\n#include "app/Startup.h"\n*/\n', encoding="utf-8")
            result = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
            self.assertEqual(result.returncode, 1, result.stderr)
            for _, _, failure in plants:
                self.assertIn(failure, result.stderr)
            self.assertNotIn("Commented.cpp", result.stderr)

    def test_planted_cases(self):
        for case, name, text, failure in CASES:
            with self.subTest(case):
                result = run_on({**BASE, name: text})
                if failure is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(failure, result.stderr)
                    self.assertIn(name.rsplit("/", 1)[0], result.stderr.splitlines()[0])


if __name__ == "__main__":
    SCRATCH = sys.argv.pop(1) if len(sys.argv) > 1 else None
    if SCRATCH:
        pathlib.Path(SCRATCH).mkdir(parents=True, exist_ok=True)
    unittest.main()

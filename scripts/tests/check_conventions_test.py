#!/usr/bin/env python3
"""scripts/check-conventions on small trees: one breach of each kind, and
the look-alikes that are none."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'check-conventions')
README = 'The folders of core/, from the lowest: `base`, `text`, `log`. Two knots are cut.\n'


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {'README.md': README, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()[:-1]


class CheckConventions(unittest.TestCase):
    def test_each_breach_is_reported(self):
        rows = [
            # (what, files, the report line)
            ('a module reaching another one\'s internal header',
             {'core/log/log_internal.h': '', 'daemons/d/d.cpp': '#include "core/log/log_internal.h"\n'},
             'internal: daemons/d/d.cpp -> core/log/log_internal.h'),
            ('a lower core folder including a higher one',
             {'core/log/l.h': '', 'core/base/b.cpp': '#include "core/log/l.h"\n'},
             'upward: core/base -> core/log: core/base/b.cpp -> core/log/l.h'),
            ('a core folder the README does not order',
             {'core/base/b.h': '', 'core/extra/e.cpp': '#include "core/base/b.h"\n'},
             "upward: core/extra is not in the README's order of core/"),
            ('a close of the descriptor an owner holds',
             {'daemons/d/d.cpp': 'void f(vt::unique_fd &fd)\n{\n    ::close(fd.get());\n}\n'},
             'close: daemons/d/d.cpp:3: close() of the handle that fd owns'),
            ('the free call of a c_ptr given what it holds',
             {'core/base/o.h': 'using tree_ptr = vt::c_ptr<tree, tree_free>;\n',
              'daemons/d/d.cpp': 'void f(tree_ptr &t) { tree_free(t.get()); }\n'},
             'close: daemons/d/d.cpp:1: tree_free() of the handle that t owns'),
            ('core folders in a cycle',
             {'core/base/b.h': '#include "core/text/t.h"\n', 'core/text/t.h': '#include "core/base/b.h"\n'},
             'cycle: core/base core/text'),
            ('a block of a test build in a shipped source',
             {'cmake/vt.cmake': 'function(vt_test_hooks target)\n'
                                '  target_compile_definitions(${target} PRIVATE VT_TEST_HOOKS)\nendfunction()\n',
              'daemons/d/d.cpp': 'int f()\n{\n#ifdef VT_TEST_HOOKS\n    return 1;\n#endif\n    return 0;\n}\n'},
             'seam: daemons/d/d.cpp:3: VT_TEST_HOOKS outside core/base/test_hooks.h'),
            ('a condition on a definition a mutant build is given, below a comment',
             {'bench/soak/CMakeLists.txt': 'target_compile_definitions(vtregd_losing PRIVATE LOSE_EVERY=300)\n',
              'daemons/d/d.cpp': '/* one\n   two */\nint f()\n{\n#if 1 && defined(LOSE_EVERY)\n    return 1;\n'
                                 '#endif\n    return 0;\n}\n'},
             'seam: daemons/d/d.cpp:5: LOSE_EVERY outside core/base/test_hooks.h'),
            ('a condition on a definition only a NOINSTALL program or a test switch gives',
             {'daemons/d/CMakeLists.txt': 'vt_add_program(d_faulty SOURCES d.cpp NOINSTALL)\n'
                                          'target_compile_definitions(d_faulty PRIVATE FAULTY)\n'
                                          'if(VT_TESTS)\n  target_compile_definitions(d PRIVATE SWITCHED)\nendif()\n',
              'daemons/d/d.cpp': '#ifdef FAULTY\n#endif\n#if defined(SWITCHED)\n#endif\n'},
             'seam: daemons/d/d.cpp:1: FAULTY outside core/base/test_hooks.h'),
            ('a condition on the soak driver\'s own definition',
             {'bench/soak/CMakeLists.txt': 'target_compile_definitions(soak PRIVATE DRIVER_ONLY)\n',
              'daemons/e/e.cpp': '#ifdef DRIVER_ONLY\n#endif\n'},
             'seam: daemons/e/e.cpp:1: DRIVER_ONLY outside core/base/test_hooks.h'),
        ]
        for what, files, line in rows:
            with self.subTest(what):
                status, report = run(files)
                self.assertEqual(status, 1)
                self.assertIn(line, report)

    def test_look_alikes_are_not_reported(self):
        status, report = run({
            # the module's own internal header, and a test looking inside
            'core/log/log_internal.h': '', 'core/log/l.cpp': '#include "core/log/log_internal.h"\n',
            'daemons/d/tests/t.cpp': '#include "core/log/log_internal.h"\n',
            # a higher core folder including a lower one
            'core/base/b.h': '', 'core/text/t.cpp': '#include "core/base/b.h"\n',
            # an owner giving its handle up, a comment, a raw descriptor
            'daemons/d/d.cpp': 'int f(vt::unique_file &out, int fd)\n{\n    // close(fd.get()) here\n'
                               '    close(fd);\n    return fclose(out.release());\n}\n',
            # the seam of test hooks; a test switch named in a comment; a
            # definition of a shipped build, alone or given to a test build
            # as well
            'core/base/test_hooks.h': '#if defined(VT_TEST_HOOKS)\nbool hook();\n#endif\n',
            'daemons/e/e.cpp': '/*\n#ifdef VT_TEST_HOOKS\n*/\n#ifdef BOTH\n#endif\n#ifdef OWN_FAULTS\n#endif\n',
            'cmake/vt.cmake': 'function(vt_test_hooks target)\n'
                              '  target_compile_definitions(${target} PRIVATE VT_TEST_HOOKS)\nendfunction()\n',
            'bench/soak/CMakeLists.txt': 'target_compile_definitions(soak PRIVATE BOTH)\n',
            'daemons/e/CMakeLists.txt': 'target_compile_definitions(e_faults PRIVATE OWN_FAULTS)\n'
                                        'target_compile_definitions(e PRIVATE BOTH)\n',
        })
        self.assertEqual(report, [])
        self.assertEqual(status, 0)


if __name__ == '__main__':
    unittest.main()

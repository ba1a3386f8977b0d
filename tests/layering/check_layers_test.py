#!/usr/bin/python3
"""The layer check refuses an upward include and accepts the real tree."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get('VYR_SOURCE_DIR') or os.path.abspath(
    os.path.join(os.path.dirname(__file__), '..', '..'))
SCRIPT = os.path.join(SOURCE, 'scripts', 'check-layers.py')
ORDER = ['foundation', 'cryptocore', 'asn1', 'policy', 'tool']


def run(root, order=ORDER):
    return subprocess.run([sys.executable, SCRIPT, root, *order],
                          capture_output=True, text=True)


class LayerCheck(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix='layers.')
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        return root

    def test_cases(self):
        cases = [
            ('downward include', {'policy/a.cpp': '#include "foundation/wqsys.h"\n'}, 0),
            ('same library', {'asn1/a.cpp': '#include "asn1/x.h"\n'}, 0),
            ('upward include', {'cryptocore/hash/a.cpp': '#include "policy/policies.h"\n'}, 1),
            ('upward from a header', {'foundation/include/foundation/a.h': '  #  include <tool/x.h>\n'}, 1),
            ('tests may use higher libraries', {'foundation/tests/a_test.cpp': '#include "tool/x.h"\n'}, 0),
            ('system header named like no library', {'asn1/a.cpp': '#include <sys/stat.h>\n'}, 0),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                result = run(self.tree(files))
                self.assertEqual(result.returncode, want, result.stderr)
                if want:
                    self.assertIn('lies above it', result.stderr)

    def test_real_tree_passes(self):
        layers = os.environ.get('VYR_LAYERS', '').split()
        if not layers:
            self.skipTest('VYR_LAYERS is set by the build')
        result = run(SOURCE, layers)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == '__main__':
    unittest.main()

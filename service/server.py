#!/usr/bin/python3
"""Stand-in of the PELK service on 127.0.0.1, for tests and the demo.

Run `server.py --help` for the flags. The first line on stdout is
`listening on http://127.0.0.1:PORT`; request logs go to stderr.
"""

import sys
from pathlib import Path

# Started from the source tree by tests: leave no __pycache__ folders behind.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

from pelk_service.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

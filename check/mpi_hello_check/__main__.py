"""python3 -m mpi_hello_check: the check, with the launcher recorded beside
the package."""

import os
import sys

from .cli import main

if __name__ == "__main__":
    support = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main(sys.argv[1:], support, support))

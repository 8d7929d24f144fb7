# SPDX-License-Identifier: MIT
"""The fleet's tests: the modules beside this file on the path."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

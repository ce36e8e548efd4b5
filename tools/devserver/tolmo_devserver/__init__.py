# SPDX-License-Identifier: MIT
"""The local demo services of the Tolmo Launcher (see tolmo-devserver)."""

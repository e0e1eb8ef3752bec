"""The grid of plant readings: cells, their balance, and the native engine that grows them."""

import pkgutil

# From a checkout the sources come first on the path, and the compiled
# _engine is found in the installed package of the same name.
__path__ = pkgutil.extend_path(__path__, __name__)

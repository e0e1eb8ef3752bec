"""Command-line tools of the smote package: the balancing job and the self-test."""

import pkgutil

# From a checkout the sources come first on the path, and the compiled
# _csvtext is found in the installed package of the same name.
__path__ = pkgutil.extend_path(__path__, __name__)

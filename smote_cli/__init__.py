"""Command-line tools of the smote package: the balancing job and the self-test."""

"""The grid of plant readings: cells, their balance, and the native engine that grows them."""

"""Exports of decoded logs: a dataset of table files (Parquet, CSV, Arrow IPC)
with its manifest, an MCAP file, and the flight path as GPX, KML or GeoJSON,
with the worker processes that convert several logs at once.
"""

"""Pieces of bench/report.py."""

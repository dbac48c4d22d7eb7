#!/usr/bin/env python3
"""Holds the write lock of an SQLite database until its standard input ends.

Usage: hold_database.py <database file>. Prints "held" once no one else can write; readers go on.
A writer in the meantime waits for as long as its busy time-out lets it.
"""
import sqlite3
import sys

db = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("held", flush=True)
sys.stdin.read()
db.execute("ROLLBACK")
db.close()

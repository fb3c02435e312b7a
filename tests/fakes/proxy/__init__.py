"""A scripted HTTP proxy for tests: forward and CONNECT, Basic and NTLM challenges, faults."""

"""A plain HTTPS server for TLS tests: GET answers, protocol limits, leaf choice and session counts."""

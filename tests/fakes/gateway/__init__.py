"""The fake gateway and central database, run inside the web-service fake (--gateway)."""

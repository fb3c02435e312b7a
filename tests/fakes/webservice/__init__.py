"""Fake of the web service and its storage, for tests and for the client's demo run."""

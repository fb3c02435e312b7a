"""Pieces shared by the Python fakes: the test PKI maker, the control loop and test helpers."""

"""The fake KP2P server, run inside the web-service fake beside the gateway (--kp2p)."""

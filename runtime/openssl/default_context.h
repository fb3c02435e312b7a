// The process's default TLS context: the one every handshake given no context uses
// (CJUXSSLContext::s_default), verifying servers against the local-machine and current-user certificate
// stores ("MY", "root", "trust", "ca"; every "root" includes the system CA bundle).
//
// Model: the context and its store are made once, by application start-up, and live until the process
// ends; s_default points at the context from then on. Threads: the first call must finish before any
// handshake relies on the default; later calls from any thread only read.
#pragma once

// The store flags of the default context: both locations, all four store names.
inline constexpr unsigned kJUXDefaultCertStoreFlags = 0xF0005u;

// Runs CJUXSSLContext::GlobalInit, makes the store and the context, attaches the one to the other and
// publishes the context as CJUXSSLContext::s_default. Later calls return the first call's answer and
// change nothing. False (s_default stays null) when the library set-up or the context fails.
bool JUXSSLCreateDefaultContext();

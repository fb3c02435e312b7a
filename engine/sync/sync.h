// Change detection and cloud sync: what turns a change on disk into a new version of an entry and a
// change elsewhere into a job, and which side wins when both changed.
//
// What it owns:
// - ChangeManager (change_manager.h): versions local changes, turns remote states into jobs on the
//   share's executor scheduler, decides whether a job is still needed (version vectors, then the
//   conflict rule) and commits what a job did. One re-entrant lock over its maps.
// - DirChecker (dir_checker.h): the queue of check tasks, the listing of shared folders against the
//   state database, the pending-change store with its path index, and the exclude list the jobs use
//   to hide their own writes. Four locks: incoming tasks, working tasks, the check lock (pending
//   changes and path index, held for a whole task) and the exclude lock.
// - Directory watching (the watch manager, its detectors and the processor) names the folders to
//   check; it reaches the checker through IFSCheckTaskSink.
// - StoragePeer (storage_peer.h): the cloud storage as a peer of every share with storage: pending
//   local changes, the transaction passes and their back-off (storage_pass.cpp, backoff.h), the
//   upload queue's jobs and the remote changes the download queue brings. One lock over its state.
// - The storage transfer (storage_transfer.h) and the engine streams (engine_streams.h): a file's
//   encrypted body to and from the storage; the transfer holds no lock and runs on the executor
//   threads of the jobs that call it.
// - The services above this library (executor schedulers and their jobs, the database-version
//   tracker, the peer layer's broadcast, the storage peer, the change collector, leaving a share)
//   are reached through the small interfaces of sync_seams.h; the engine's assembly fills them.
//
// Threads:
// - "DirChecker": runs the check tasks every 500 ms and reports pending changes older than 2.5 s
//   (on the monotonic clock) to ChangeManager::handleLocalChange.
// - "ChangeManager": a managed thread that only hears ShareRemovedEvent.
// - "DirWatchProcessor": turns change records of the watched folders into check tasks.
// - "DirWatchDetector": one per group of up to 63 shares, waits on their change handles.
// - "Storage Peer Request Thread": the storage peer's passes, timers and share events; "APP_THREAD"
//   its processed-transaction handler.
// Executor workers, the storage peer's request thread and peer sessions call into ChangeManager on
// their own threads.
//
// Lock order, outermost first:
// - the check lock before the exclude lock;
// - the incoming-task lock before the working-task lock;
// - the check lock before ChangeManager's lock before the share collection's read lock before the
//   database's locks;
// - the watch manager's lock before a detector's lock.
// ChangeManager releases its lock before it calls the storage peer, the peer layer or the change
// collector, and destroys schedulers (which wait for running jobs) outside it.
#pragma once

#include "engine/sync/sync_seams.h"

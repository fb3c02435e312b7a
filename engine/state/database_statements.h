// The prepared statements of the state database: their positions, texts, expected-changes values
// and report flags. Positions 0 to 4 are the base statements (transactions and preferences),
// prepared before any upgrade; 5 to 66 are the query statements, prepared once the schema is
// current. Every value reaches a statement through a bound parameter; no text is built from data.
#pragma once

#include <cstdint>

enum DatabaseStatementId : int {
    // Base statements.
    kStmtBegin,
    kStmtCommit,
    kStmtInsertPreference,
    kStmtSelectPreference,
    kStmtUpdatePreference,
    // Shares.
    kStmtInsertShare,
    kStmtUpdateShare,
    kStmtLoadShares,
    kStmtDeleteShare,
    kStmtDeleteShareAccessOfShare,
    kStmtResetMaxDBVersion,
    kStmtSetEncCDK,
    // Clients.
    kStmtInsertClient,
    kStmtUpdateClient,
    kStmtDeleteClient,
    kStmtDeleteShareAccessOfClient,
    kStmtGetClient,
    kStmtGetClients,
    // Access rights.
    kStmtGetShareAccessRights,
    kStmtInsertShareAccess,
    kStmtUpdateShareAccess,
    kStmtGetClientsOfShare,
    kStmtGetSharesOfClient,
    // Client database versions.
    kStmtGetClientDatabaseVersion,
    kStmtInsertClientDatabaseVersion,
    kStmtUpdateClientDatabaseVersion,
    kStmtDeleteClientDatabaseVersion,
    // File entries and version vectors.
    kStmtInsertVersionNumber,
    kStmtGetVersionNumber,
    kStmtUpdateVersionNumber,
    kStmtGetVersionVector,
    kStmtIncrementMaxDBVersion,
    kStmtGetMaxDBVersion,
    kStmtGetFileEntryByPath,
    kStmtGetFileEntryById,
    kStmtSetOnStorage,
    kStmtDeleteFileEntriesOfShare,
    kStmtDeleteClientsDatabaseVersionsOfShare,
    kStmtCountNewerFiles,
    kStmtInsertFileEntry,
    kStmtUpdateFileEntry,
    kStmtRespellEntriesUnder,
    kStmtGetDirectChildren,
    kStmtGetEntriesUnderPath,
    kStmtGetEntriesNotOnStorage,
    kStmtGetEntriesNewerThan,
    // Active transfers.
    kStmtAddActiveFileTransfer,
    kStmtGetActiveFileTransfer,
    kStmtDeleteActiveFileTransfer,
    kStmtFindActiveFileTransferPath,
    // Jobs.
    kStmtInsertJob,
    kStmtGetJobsOfClient,
    kStmtGetStorageJobsOfShare,
    kStmtGetJobVersionVector,
    kStmtInsertJobVersionNumber,
    kStmtDeleteJob,
    kStmtDeleteJobsOfClientInShare,
    kStmtDeleteJobsOfShare,
    // Recent changes.
    kStmtGetLastModifiedFiles,
    kStmtAddLastModifiedFile,
    kStmtDeleteLastModifiedFile,
    // Share sizes.
    kStmtGetShareSizes,
    kStmtGetChangedShareSizes,
    kStmtSetLastReportedShareSize,
    // Error counters.
    kStmtGetErrorCount,
    kStmtInsertError,
    kStmtUpdateErrorCount,
    kStmtGetErrors,
    kStmtDeleteAllErrors,

    kDatabaseStatementCount
};

inline constexpr int kDatabaseBaseStatementCount = kStmtInsertShare;

struct DatabaseStatementDef {
    const char* sql;
    int32_t expectedChanges;
    bool report;
};

extern const DatabaseStatementDef kDatabaseStatementDefs[kDatabaseStatementCount];

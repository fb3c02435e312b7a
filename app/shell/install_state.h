// Whether this user has the program installed, and the removal of the application's registry settings at
// uninstall. Both read and write the registry directly (no settings tree) and may run on any thread.
#pragma once

// True when the installed executable ("GUIPath", else "<data folder>/vesku.exe") exists and can be opened for
// reading, and a non-empty "AuthCode" is stored.
bool IsInstalled();

// Deletes every value and subkey of the application key except the "Debug" subkey (a subkey that has
// subkeys of its own stays) and, with keepAuthCode, the "AuthCode" together with the storage's salt that its
// sealed text needs. The key itself goes with its subtree when nothing was kept and "Debug" is absent or
// empty. Nothing happens when the key cannot be opened.
void DeleteRegistrySettings(bool keepAuthCode);

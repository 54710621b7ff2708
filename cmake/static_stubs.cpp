// Stand-ins for the static executable, linked before the library archives so that their
// members are never pulled in.
// SQLite's full-text search (FTS3/4, FTS5) and R*Tree modules, which Debian's library registers
// with every connection: the gateway's schema has no virtual tables of these kinds. Registering
// nothing leaves "no such module" for a statement that would create one. This object comes
// before libsqlite3.a on the link line, so the modules' members are never pulled in; should a
// newer SQLite need them for something else, the link fails on the duplicate symbols.
extern "C" {
int sqlite3Fts3Init(void*) { return 0; }  // SQLITE_OK
int sqlite3Fts5Init(void*) { return 0; }
int sqlite3RtreeInit(void*) { return 0; }
}

// The memory floor: the agent's two largest libraries, used as little as
// the agent must at start (a P-256 key, a TLS server context holding it,
// one WAL database with one table), then idle until killed. The benches
// compile it with cc and run it as `memory_floor DATABASE`.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>
int main(int argc, char **argv) {
  if (argc != 2) return 2;
  EVP_PKEY *key = EVP_PKEY_Q_keygen(NULL, NULL, "EC", "P-256");
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (key == NULL || ctx == NULL || SSL_CTX_use_PrivateKey(ctx, key) != 1) return 1;
  sqlite3 *db = NULL;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(a TEXT);"
                       "SELECT count(*) FROM t;", NULL, NULL, NULL) != SQLITE_OK) return 1;
  puts("ready");
  fflush(stdout);
  pause();
  return 0;
}

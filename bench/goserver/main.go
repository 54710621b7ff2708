// Comparison server for the HTTP benchmark: the admin account list and /health as a Go team
// would typically write them (net/http, database/sql over go-sqlite3, encoding/json), reading
// the daemon's own database file. Built offline against Debian's packaged libraries:
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go build -o goserver bench/goserver/main.go
package main

import (
	"crypto/hmac"
	"crypto/sha256"
	"database/sql"
	"encoding/base64"
	"encoding/json"
	"flag"
	"log"
	"net/http"
	"strings"
	"time"

	_ "github.com/mattn/go-sqlite3"
)

// The daemon writes times as "2006-01-02 15:04:05.000-07:00"; older rows may lack parts.
var timeLayouts = []string{
	"2006-01-02 15:04:05.999999999-07:00",
	"2006-01-02 15:04:05.999999999Z07:00",
	"2006-01-02T15:04:05.999999999Z07:00",
	"2006-01-02 15:04:05.999999999",
}

func parseTime(s string) *time.Time {
	for _, layout := range timeLayouts {
		if t, err := time.Parse(layout, s); err == nil {
			return &t
		}
	}
	return nil
}

type adminAccount struct {
	ID        int64      `json:"id"`
	Username  string     `json:"username"`
	Role      string     `json:"role"`
	IsActive  bool       `json:"isActive"`
	LastLogin *time.Time `json:"lastLogin"`
	CreatedAt *time.Time `json:"createdAt"`
}

type server struct {
	key      []byte
	accounts *sql.Stmt
}

// authorized checks an HS256 bearer token: signature, then expiry.
func (s *server) authorized(r *http.Request) bool {
	h := r.Header.Get("Authorization")
	if !strings.HasPrefix(h, "Bearer ") {
		return false
	}
	token := h[len("Bearer "):]
	dot := strings.LastIndexByte(token, '.')
	if dot < 0 || strings.Count(token[:dot], ".") != 1 {
		return false
	}
	sig, err := base64.RawURLEncoding.DecodeString(token[dot+1:])
	if err != nil {
		return false
	}
	mac := hmac.New(sha256.New, s.key)
	mac.Write([]byte(token[:dot]))
	if !hmac.Equal(sig, mac.Sum(nil)) {
		return false
	}
	var header struct {
		Alg string `json:"alg"`
	}
	var claims struct {
		Exp *int64 `json:"exp"`
	}
	first := strings.IndexByte(token, '.')
	if raw, err := base64.RawURLEncoding.DecodeString(token[:first]); err != nil || json.Unmarshal(raw, &header) != nil || header.Alg != "HS256" {
		return false
	}
	if raw, err := base64.RawURLEncoding.DecodeString(token[first+1 : dot]); err != nil || json.Unmarshal(raw, &claims) != nil {
		return false
	}
	return claims.Exp == nil || time.Now().Unix() < *claims.Exp
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	body, err := json.Marshal(v)
	if err != nil {
		status, body = http.StatusInternalServerError, []byte(`{"error":"encode"}`)
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	w.Write(body)
}

func (s *server) listAccounts(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodGet {
		writeJSON(w, http.StatusMethodNotAllowed, map[string]string{"error": "method not allowed"})
		return
	}
	if !s.authorized(r) {
		writeJSON(w, http.StatusUnauthorized, map[string]string{"error": "invalid or expired token"})
		return
	}
	rows, err := s.accounts.QueryContext(r.Context())
	if err != nil {
		writeJSON(w, http.StatusInternalServerError, map[string]string{"error": "failed to list accounts"})
		return
	}
	defer rows.Close()
	list := make([]adminAccount, 0, 8)
	for rows.Next() {
		var a adminAccount
		var lastLogin, createdAt sql.NullString
		if err := rows.Scan(&a.ID, &a.Username, &a.Role, &a.IsActive, &lastLogin, &createdAt); err != nil {
			writeJSON(w, http.StatusInternalServerError, map[string]string{"error": "failed to list accounts"})
			return
		}
		if lastLogin.Valid {
			a.LastLogin = parseTime(lastLogin.String)
		}
		if createdAt.Valid {
			a.CreatedAt = parseTime(createdAt.String)
		}
		list = append(list, a)
	}
	if rows.Err() != nil {
		writeJSON(w, http.StatusInternalServerError, map[string]string{"error": "failed to list accounts"})
		return
	}
	writeJSON(w, http.StatusOK, list)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:3002", "address to listen on")
	dbPath := flag.String("db", "", "the daemon's database file (opened read-only)")
	secret := flag.String("secret", "", "the HS256 key of admin tokens")
	flag.Parse()
	if *dbPath == "" || *secret == "" {
		log.Fatal("-db and -secret are required")
	}

	db, err := sql.Open("sqlite3", "file:"+*dbPath+"?mode=ro&_busy_timeout=5000")
	if err != nil {
		log.Fatal(err)
	}
	// Text casts keep the driver from guessing time formats from the declared column type.
	stmt, err := db.Prepare(`SELECT id, username, role, is_active, CAST(last_login AS TEXT), CAST(created_at AS TEXT)
		FROM admin_accounts ORDER BY created_at DESC`)
	if err != nil {
		log.Fatal(err)
	}
	s := &server{key: []byte(*secret), accounts: stmt}

	mux := http.NewServeMux()
	mux.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.Write([]byte(`{"status":"ok","product":"zazozozuro"}`))
	})
	mux.HandleFunc("/api/admin/accounts", s.listAccounts)
	srv := &http.Server{Addr: *listen, Handler: mux, ReadHeaderTimeout: 10 * time.Second}
	log.Fatal(srv.ListenAndServe())
}

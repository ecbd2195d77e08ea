// The anchor for GET /api/status: what a plain Go net/http server does for
// the same reply. It holds the companion's status record (same members, same
// order, values read once from the JSON file given as the second argument)
// under a sync.RWMutex and encodes a copy of it with encoding/json for every
// request, as the companion copies its record under a shared lock and
// encodes it. Standard library only; built offline by bench/status-wrk.sh.
//
//	status-anchor 127.0.0.1:PORT status.json
package main

import (
	"encoding/json"
	"log"
	"net/http"
	"os"
	"sync"
)

type Metrics struct {
	StorageBytes             int64   `json:"storage_bytes"`
	VerifiedShards           int64   `json:"verified_shards"`
	TotalShards              int64   `json:"total_shards"`
	BytesServed              int64   `json:"bytes_served"`
	RelayBytes               int64   `json:"relay_bytes"`
	InferenceTokens          int64   `json:"inference_tokens"`
	TrainingTokens           int64   `json:"training_tokens"`
	AcceptedTrainingSteps    int64   `json:"accepted_training_steps"`
	ValidationJobs           int64   `json:"validation_jobs"`
	SyncPercent              float64 `json:"sync_percent"`
	CheckpointID             string  `json:"checkpoint_id"`
	FullWeight               bool    `json:"full_weight"`
	ShardBalanceContribution float64 `json:"shard_balance_contribution"`
	CPUCores                 int64   `json:"cpu_cores"`
	RAMBytes                 int64   `json:"ram_bytes"`
	GPUName                  string  `json:"gpu_name"`
	VRAMBytes                int64   `json:"vram_bytes"`
	DownMbps                 float64 `json:"down_mbps"`
	UpMbps                   float64 `json:"up_mbps"`
	LatencyMS                float64 `json:"latency_ms"`
}

type Status struct {
	Configured         bool    `json:"configured"`
	Running            bool    `json:"running"`
	NodeID             string  `json:"node_id"`
	RewardAddress      string  `json:"reward_address"`
	Tier               string  `json:"tier"`
	ServerURL          string  `json:"server_url"`
	DataDir            string  `json:"data_dir"`
	LastHeartbeat      string  `json:"last_heartbeat"`
	LastHeartbeatError string  `json:"last_heartbeat_error"`
	LastSync           string  `json:"last_sync"`
	LastSyncError      string  `json:"last_sync_error"`
	Metrics            Metrics `json:"metrics"`
	Version            string  `json:"version"`
}

func main() {
	var mu sync.RWMutex
	var status Status
	text, err := os.ReadFile(os.Args[2])
	if err == nil {
		err = json.Unmarshal(text, &status)
	}
	if err != nil {
		log.Fatal(err)
	}
	http.HandleFunc("/api/status", func(w http.ResponseWriter, r *http.Request) {
		mu.RLock()
		s := status
		mu.RUnlock()
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(s)
	})
	log.Fatal(http.ListenAndServe(os.Args[1], nil))
}

module narv.local/bench/status-anchor

go 1.19

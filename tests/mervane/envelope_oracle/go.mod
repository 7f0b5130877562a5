module envelope_oracle

go 1.26

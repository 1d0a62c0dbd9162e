// Prints how crypto/x509 reads the names of the PEM certificates on standard input: per
// certificate one line "cn <common name>" and one line "uri <text>" per URI SAN.
package main

import (
	"crypto/x509"
	"encoding/pem"
	"fmt"
	"io"
	"os"
)

func main() {
	data, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Println("error", err)
		return
	}
	for {
		var block *pem.Block
		block, data = pem.Decode(data)
		if block == nil {
			return
		}
		cert, err := x509.ParseCertificate(block.Bytes)
		if err != nil {
			fmt.Println("error", err)
			continue
		}
		fmt.Printf("cn %s\n", cert.Subject.CommonName)
		for _, u := range cert.URIs {
			fmt.Printf("uri %s\n", u.String())
		}
	}
}

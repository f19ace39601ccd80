// A second ML-KEM-768 for interop tests: Go's standard crypto/mlkem, driven by arguments.
//
//	mlkem_peer pub SEED        prints the encapsulation key of the 64-byte seed d‖z
//	mlkem_peer encap EK        prints "CIPHERTEXT SECRET" of a fresh encapsulation to EK
//	mlkem_peer decap SEED CT   prints the secret decapsulated from CT
//
// All values are hex; an error exits with status 1.
package main

import (
	"crypto/mlkem"
	"encoding/hex"
	"fmt"
	"os"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func arg(i int) []byte {
	if len(os.Args) <= i {
		fail(fmt.Errorf("missing argument %d", i))
	}
	b, err := hex.DecodeString(os.Args[i])
	if err != nil {
		fail(err)
	}
	return b
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("usage: mlkem_peer pub|encap|decap ..."))
	}
	switch os.Args[1] {
	case "pub":
		dk, err := mlkem.NewDecapsulationKey768(arg(2))
		if err != nil {
			fail(err)
		}
		fmt.Println(hex.EncodeToString(dk.EncapsulationKey().Bytes()))
	case "encap":
		ek, err := mlkem.NewEncapsulationKey768(arg(2))
		if err != nil {
			fail(err)
		}
		secret, ct := ek.Encapsulate()
		fmt.Println(hex.EncodeToString(ct), hex.EncodeToString(secret))
	case "decap":
		dk, err := mlkem.NewDecapsulationKey768(arg(2))
		if err != nil {
			fail(err)
		}
		secret, err := dk.Decapsulate(arg(3))
		if err != nil {
			fail(err)
		}
		fmt.Println(hex.EncodeToString(secret))
	default:
		fail(fmt.Errorf("unknown command %q", os.Args[1]))
	}
}

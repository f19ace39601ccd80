// A second ML-KEM-768 for interop tests: Go's standard crypto/mlkem, driven by arguments.
//
//	mlkem_peer pub SEED        prints the encapsulation key of the 64-byte seed d‖z
//	mlkem_peer encap EK        prints "CIPHERTEXT SECRET" of a fresh encapsulation to EK
//	mlkem_peer decap SEED CT   prints the secret decapsulated from CT
//	mlkem_peer bench SECONDS   prints "keygen encaps decaps" operations per second
//
// All values are hex; an error exits with status 1.
package main

import (
	"crypto/mlkem"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"time"
)

// rate runs op for about d and returns how many times a second it ran.
func rate(d time.Duration, op func()) float64 {
	n := 0
	start := time.Now()
	for time.Since(start) < d {
		for i := 0; i < 16; i++ {
			op()
		}
		n += 16
	}
	return float64(n) / time.Since(start).Seconds()
}

func bench(seconds float64) {
	d := time.Duration(seconds * float64(time.Second))
	dk, err := mlkem.GenerateKey768()
	if err != nil {
		fail(err)
	}
	ek := dk.EncapsulationKey()
	_, ct := ek.Encapsulate()
	keygen := rate(d, func() {
		k, _ := mlkem.GenerateKey768()
		_ = k.EncapsulationKey().Bytes() // a usable public key, as ours produces
	})
	encaps := rate(d, func() { ek.Encapsulate() })
	decaps := rate(d, func() { dk.Decapsulate(ct) })
	fmt.Printf("%.0f %.0f %.0f\n", keygen, encaps, decaps)
}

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
	case "bench":
		if len(os.Args) < 3 {
			fail(fmt.Errorf("missing seconds"))
		}
		seconds, err := strconv.ParseFloat(os.Args[2], 64)
		if err != nil {
			fail(err)
		}
		bench(seconds)
	default:
		fail(fmt.Errorf("unknown command %q", os.Args[1]))
	}
}

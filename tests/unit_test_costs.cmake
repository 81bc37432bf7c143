# Costs of the unit tests that take seconds (the seconds each took on an
# 8-processor machine), set once their cases are discovered: CTest starts
# the entries in descending COST, and on its first run in a build folder
# it knows nothing else of them. Without these, a unit test that waits tens
# of seconds would start last, after every integration entry, and the
# suite would end on it alone.
set_tests_properties("PeerProgressTest.AReaderThatTakesNothingIsGivenUpOnceItCouldHaveFreedItsFirstFill" PROPERTIES COST 48)
set_tests_properties("FtpFakeServerTest.RepliesEndWithinTheTimeOutWhateverThePace" PROPERTIES COST 23)
set_tests_properties("ThreadsTest.ConnectionHandedAtTheTimeOutIsServed" PROPERTIES COST 17)
set_tests_properties("HeaderReaderTest.TheWholeBlockMustComeWithinTheTimeOutOfItsFirstByte" PROPERTIES COST 13)
set_tests_properties("PeerProgressTest.SlowButSteadyReadersKeepTheirSends" PROPERTIES COST 13)
set_tests_properties("UpstreamTest.ClientThatGoesOnKeepsItsUpstreamForItsNextRequest" PROPERTIES COST 12)
set_tests_properties("HeaderReaderTest.TheIdleWaitIsNotChargedToTheBlock" PROPERTIES COST 12)
set_tests_properties("AnswerCountTest.AStalledClientOfManyChunksGetsExactlyWhatItsCountSays" PROPERTIES COST 9)
set_tests_properties("RelayTest.AWaitForASlowPeerLastsWhileItTakesBytes" PROPERTIES COST 9)
set_tests_properties("HttpClientTest.BodiesAreReadByTheirFraming" PROPERTIES COST 8)
set_tests_properties("SocketTest.AWaitIsTheReceiveAndKeepsEveryReadsLimit" PROPERTIES COST 7)
set_tests_properties("PeerProgressTest.APeersTimeWithoutProgressRunsOnAcrossWaits" PROPERTIES COST 7)
set_tests_properties("FtpTransferStart.EveryControlConnectionWithEveryDataConnection" PROPERTIES COST 7)
set_tests_properties("ClientPoolTest.ConnectionIsWatchedEachTimeItComesBack" PROPERTIES COST 7)
set_tests_properties("RelayTest.NonOkResponseBodyWaitsTheIoTimeout" PROPERTIES COST 6)
set_tests_properties("FtpListingRead.BoundedInSizeAndInTimeFromItsFirstByte" PROPERTIES COST 5)
set_tests_properties("ThreadsTest.LatestIdleWorkerIsHandedTheNextConnection" PROPERTIES COST 5)
set_tests_properties("ThreadsTest.IdleWorkerIsReusedBeforeANewThread" PROPERTIES COST 5)
